// The typed-option gate: steps that bring loaded options in line with what
// this client allows, whatever the document asked for. Each step is a hook a
// caller installs (InstanceDeps::optionHooks, or applyOptionHooks on options
// it holds); each reports what it changed so that the caller can say so.
//
//   - experimental `debug` and `cache_file` are removed (no debug listener,
//     no state written behind the client's back);
//   - NTP never writes the system clock, and polls at most every 30 min;
//   - a TLS engine other than the built-in one is cleared;
//   - Hysteria2 `hop_interval` / `hop_interval_max` below 5 s become 5 s
//     (an unset one stays unset);
//   - a Hysteria2 realm's port mapping is dropped (the client never asks the
//     user's router for a mapping);
//   - Hysteria2 `disable_chrome_parrot` is forced on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engines/singbox/options.h"

namespace lumarin::singbox {

struct GateReport {
  bool removedDebug = false;
  bool removedCacheFile = false;
  bool ntpClockWriteOff = false;
  bool ntpIntervalRaised = false;
  // Tags of the outbounds each step changed.
  std::vector<std::string> tlsEngineCleared;
  std::vector<std::string> hopIntervalRaised;
  std::vector<std::string> realmPortMappingDropped;
  std::vector<std::string> chromeParrotForced;

  bool removedExperimental() const { return removedDebug || removedCacheFile; }
  bool changed() const;
};

using OptionsHook = std::function<void(Options&, GateReport&)>;

inline constexpr Duration kMinNtpInterval = std::chrono::minutes(30);
inline constexpr Duration kMinHopInterval = std::chrono::seconds(5);

void stripExperimentalDebugAndCache(Options& o, GateReport& r);
void keepNtpOffTheClock(Options& o, GateReport& r);
void clearForeignTlsEngines(Options& o, GateReport& r);
void raiseHysteria2HopIntervals(Options& o, GateReport& r);
void dropRealmPortMapping(Options& o, GateReport& r);
void forceNoChromeParrot(Options& o, GateReport& r);

// The six steps above, in that order.
std::vector<OptionsHook> typedOptionGate();

GateReport applyOptionHooks(Options& o, const std::vector<OptionsHook>& hooks);

// Whether a TLS engine name is the built-in one ("" or "builtin").
bool isBuiltinTlsEngine(const std::string& name);

}  // namespace lumarin::singbox
