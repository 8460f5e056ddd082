/*
 * Implements the gate's steps as free functions that each edit Options in place and record what
 * they changed in a shared GateReport; applyOptionHooks runs a list of them in order on one
 * report. Each step changes only values that break its rule and records only what it changed, so a
 * second pass over options that were already gated reports nothing.
 */
#include "engines/singbox/options_gate.h"

namespace lumarin::singbox {

bool GateReport::changed() const {
  return removedDebug || removedCacheFile || ntpClockWriteOff || ntpIntervalRaised || !tlsEngineCleared.empty() ||
         !hopIntervalRaised.empty() || !realmPortMappingDropped.empty() || !chromeParrotForced.empty();
}

bool isBuiltinTlsEngine(const std::string& name) { return name.empty() || name == "builtin"; }

void stripExperimentalDebugAndCache(Options& o, GateReport& r) {
  if (o.experimental.debug) {
    o.experimental.debug = false;
    r.removedDebug = true;
  }
  if (o.experimental.cacheFile) {
    o.experimental.cacheFile.reset();
    r.removedCacheFile = true;
  }
}

void keepNtpOffTheClock(Options& o, GateReport& r) {
  if (!o.ntp) return;
  if (o.ntp->writeToSystem) {
    o.ntp->writeToSystem = false;
    r.ntpClockWriteOff = true;
  }
  // Only a shorter interval is raised; an interval of exactly 30 min, or a longer one, is kept.
  if (o.ntp->interval < kMinNtpInterval) {
    o.ntp->interval = kMinNtpInterval;
    r.ntpIntervalRaised = true;
  }
}

void clearForeignTlsEngines(Options& o, GateReport& r) {
  for (auto& ob : o.outbounds)
    if (!isBuiltinTlsEngine(ob.tls.engine)) {
      ob.tls.engine.clear();
      r.tlsEngineCleared.push_back(ob.tag);
    }
}

void raiseHysteria2HopIntervals(Options& o, GateReport& r) {
  for (auto& ob : o.outbounds) {
    auto* h = std::get_if<Hysteria2Outbound>(&ob.settings);
    if (!h) continue;
    bool raised = false;
    // A zero duration means unset and is left alone. A value of 1 s becomes 5 s, while exactly 5 s
    // is kept. The tag is recorded once even when both fields were raised.
    for (Duration* d : {&h->hopInterval, &h->hopIntervalMax})
      if (*d > Duration::zero() && *d < kMinHopInterval) {
        *d = kMinHopInterval;
        raised = true;
      }
    if (raised) r.hopIntervalRaised.push_back(ob.tag);
  }
}

void dropRealmPortMapping(Options& o, GateReport& r) {
  for (auto& ob : o.outbounds) {
    auto* h = std::get_if<Hysteria2Outbound>(&ob.settings);
    if (h && h->realm && h->realm->portMapping) {
      h->realm->portMapping = false;
      r.realmPortMappingDropped.push_back(ob.tag);
    }
  }
}

void forceNoChromeParrot(Options& o, GateReport& r) {
  for (auto& ob : o.outbounds) {
    auto* h = std::get_if<Hysteria2Outbound>(&ob.settings);
    if (h && !h->disableChromeParrot) {
      h->disableChromeParrot = true;
      r.chromeParrotForced.push_back(ob.tag);
    }
  }
}

std::vector<OptionsHook> typedOptionGate() {
  return {stripExperimentalDebugAndCache, keepNtpOffTheClock, clearForeignTlsEngines,
          raiseHysteria2HopIntervals,     dropRealmPortMapping, forceNoChromeParrot};
}

// Each hook sees the edits made by the hooks before it, and the report starts empty on every call.
GateReport applyOptionHooks(Options& o, const std::vector<OptionsHook>& hooks) {
  GateReport r;
  for (const auto& h : hooks) h(o, r);
  return r;
}

}  // namespace lumarin::singbox
