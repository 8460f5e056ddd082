// Hysteria outbounds: legacy keys move to where the core reads them now, and
// the QUIC parameters are brought into the ranges the core accepts, so that
// a served value never makes the core refuse the outbound or run a leg that
// dies silently.
#include <optional>

#include "base/format.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/key_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

namespace {

struct LegacyKey {
  const char* legacy;
  const char* target;
};
constexpr LegacyKey kLegacyHysteriaKeys[] = {
    {"congestion", "congestion"},
    {"up", "brutalUp"},
    {"down", "brutalDown"},
    {"udphop", "udpHop"},
    {"initStreamReceiveWindow", "initStreamReceiveWindow"},
    {"maxStreamReceiveWindow", "maxStreamReceiveWindow"},
    {"initConnectionReceiveWindow", "initConnectionReceiveWindow"},
    {"maxConnectionReceiveWindow", "maxConnectionReceiveWindow"},
    {"maxIdleTimeout", "maxIdleTimeout"},
    {"keepAlivePeriod", "keepAlivePeriod"},
    {"disablePathMTUDiscovery", "disablePathMTUDiscovery"},
};

constexpr int kKeepAliveMin = 2, kKeepAliveMax = 60, kKeepAliveDefault = 10;
constexpr int kIdleMin = 4, kIdleMax = 120;
constexpr int kMinIncomingStreams = 8;
constexpr int kMinReceiveWindow = 16384;
constexpr int kMinHopInterval = 5;

bool isObjectOrNullish(const Json* v) { return isNullish(v) || v->is_object(); }

Json* streamSettings(Json& ob) {
  Json* ss = member(ob, "streamSettings");
  return ss != nullptr && ss->is_object() ? ss : nullptr;
}

std::string networkOf(Json& ob) {
  Json* ss = streamSettings(ob);
  return ss ? lowerASCII(textOf(member(*ss, "network"))) : std::string();
}

// The object under key, made when absent or null; nullptr when the key holds
// something else.
Json* ensureObject(Json& parent, const char* key) {
  Json* v = member(parent, key);
  if (isNullish(v)) {
    parent[key] = Json::object();
    return &parent[key];
  }
  return v->is_object() ? v : nullptr;
}

void migrateOne(Json& ob, XrayNotes& notes) {
  Json* ss = streamSettings(ob);
  if (ss == nullptr || lowerASCII(textOf(member(*ss, "network"))) != "hysteria") return;
  Json* hs = member(*ss, "hysteriaSettings");
  if (hs == nullptr || !hs->is_object()) return;
  Json* fm = member(*ss, "finalmask");
  if (!isObjectOrNullish(fm)) return;
  if (fm != nullptr && fm->is_object() && !isObjectOrNullish(member(*fm, "quicParams"))) return;

  std::string tag = textOf(member(ob, "tag"));
  std::vector<std::string> moved, dropped;
  for (const auto& [legacy, target] : kLegacyHysteriaKeys) {
    auto value = xrayTakeFold(*hs, legacy);
    if (!value) continue;
    Json* fmNow = member(*ss, "finalmask");
    Json* qp = fmNow && fmNow->is_object() ? member(*fmNow, "quicParams") : nullptr;
    if (qp != nullptr && qp->is_object() && xrayGetFold(*qp, target) != nullptr) {
      dropped.push_back(legacy);
      continue;
    }
    if (std::string_view(legacy) == "congestion" && value->is_string()) {
      std::string cc = value->get<std::string>();
      std::string l = lowerASCII(cc);
      if (!cc.empty() && l != "bbr" && l != "reno" && l != "brutal" && l != "force-brutal") {
        notes.push_back(
            format("outbound %q: legacy hysteriaSettings.congestion %q is not a congestion control Xray "
                   "knows; using reno, as Xray 26.2.6 did",
                   tag, cc));
        *value = "reno";
      }
    }
    if (std::string_view(legacy) == "udphop" && value->is_object() && xrayGetFold(*value, "ports") == nullptr) {
      if (auto port = xrayTakeFold(*value, "port")) (*value)["ports"] = std::move(*port);
    }
    Json* f = ensureObject(*ss, "finalmask");
    Json* q = f ? ensureObject(*f, "quicParams") : nullptr;
    if (q == nullptr) continue;
    (*q)[target] = std::move(*value);
    moved.push_back(std::string(legacy) + "->" + target);
  }
  if (!moved.empty())
    notes.push_back(
        format("outbound %q: moved legacy hysteriaSettings key(s) into finalmask.quicParams (%s) — "
               "Xray >= 26.3.23 no longer reads them there",
               tag, joinNames(moved)));
  if (!dropped.empty())
    notes.push_back(
        format("outbound %q: dropped legacy hysteriaSettings key(s) %s: finalmask.quicParams already "
               "sets them",
               tag, joinNames(dropped)));
}

// Brings one whole-number knob into [low, high]; returns whether a served
// value changed. A knob with a value that is not a whole number is left
// alone; 0 and null mean "not served".
bool clampKnob(Json& qp, const char* key, int low, std::optional<int> high, std::optional<int> def, bool& defaulted) {
  auto keys = xrayFoldKeys(qp, key);
  for (const auto& k : keys) {
    const Json& v = qp[k];
    if (!v.is_null() && !isWholeNumber(&v)) return false;
  }
  bool changed = false, positive = false;
  for (const auto& k : keys) {
    Json& v = qp[k];
    if (v.is_null()) continue;
    double d = v.get<double>();
    if (d < 0) {
      qp.erase(k);
      changed = true;
      continue;
    }
    if (d == 0) continue;
    positive = true;
    double c = d < low ? low : d;
    if (high && c > *high) c = *high;
    if (c != d) {
      v = c;
      changed = true;
    }
  }
  if (positive) {
    for (const auto& k : keys) {
      auto it = qp.find(k);
      if (it != qp.end() && (it->is_null() || it->get<double>() == 0)) {
        qp.erase(it);
        changed = true;
      }
    }
  } else if (def) {
    for (const auto& k : keys) qp.erase(k);
    qp[key] = static_cast<double>(*def);
    defaulted = true;
  }
  return changed;
}

bool repairHopInterval(Json& hop) {
  bool changed = false;
  for (const auto& k : xrayFoldKeys(hop, "interval")) {
    Json& v = hop[k];
    if (v.is_null()) continue;
    auto r = xrayInt32Range(&v);
    if (!r) continue;
    if (r->low < 0) {
      hop.erase(k);
      changed = true;
      continue;
    }
    auto raise = [](int64_t b) { return b != 0 && b < kMinHopInterval ? int64_t{kMinHopInterval} : b; };
    int64_t lo = raise(r->low), hi = raise(r->high);
    if (lo == r->low && hi == r->high) continue;
    if (v.is_number())
      v = static_cast<double>(hi);
    else
      v = lo == hi ? std::to_string(lo) : format("%d-%d", lo, hi);
    changed = true;
  }
  return changed;
}

bool hasSalamander(const Json* udp) {
  if (udp == nullptr) return false;
  auto isSalamander = [](const Json& m) { return m.is_object() && equalFold(textOf(member(m, "type")), "salamander"); };
  if (udp->is_array()) {
    for (const auto& m : *udp)
      if (isSalamander(m)) return true;
    return false;
  }
  return isSalamander(*udp);
}

bool isChained(Json& ob) {
  Json* ss = streamSettings(ob);
  Json* sockopt = ss ? member(*ss, "sockopt") : nullptr;
  if (sockopt != nullptr && !textOf(member(*sockopt, "dialerProxy")).empty()) return true;
  Json* proxy = member(ob, "proxySettings");
  return proxy != nullptr && !textOf(member(*proxy, "tag")).empty();
}

}  // namespace

void xrayMigrateHysteriaSettings(Json& doc, XrayNotes& notes) {
  if (Json* outbounds = xrayOutbounds(doc))
    for (auto& ob : *outbounds)
      if (ob.is_object()) migrateOne(ob, notes);

  size_t removed = 0;
  std::vector<Json*> work{&doc};
  while (!work.empty()) {
    Json* cur = work.back();
    work.pop_back();
    if (cur->is_array()) {
      for (auto& e : *cur) work.push_back(&e);
      continue;
    }
    if (!cur->is_object()) continue;
    for (auto it = cur->begin(); it != cur->end(); ++it) {
      if (it->is_object() && equalFold(it.key(), "quicParams")) {
        for (const auto& k : xrayFoldKeys(*it, "debug")) {
          it->erase(k);
          ++removed;
        }
      }
      work.push_back(&*it);
    }
  }
  if (removed)
    notes.push_back(
        format("removed %d finalmask.quicParams.debug flag(s): it sets process-wide HYSTERIA_*_DEBUG env "
               "vars and prints congestion internals to stdout",
               removed));
}

void xrayGuardHysteria(Json& doc, XrayNotes& notes) {
  Json* outbounds = xrayOutbounds(doc);
  if (outbounds == nullptr) return;
  bool any = false;
  for (auto& ob : *outbounds)
    if (ob.is_object() && (lowerASCII(textOf(member(ob, "protocol"))) == "hysteria" || networkOf(ob) == "hysteria"))
      any = true;
  if (!any) return;

  for (auto& ob : *outbounds) {
    if (!ob.is_object() || networkOf(ob) != "hysteria") continue;
    Json* fm = member(*streamSettings(ob), "finalmask");
    Json* qp = fm && fm->is_object() ? member(*fm, "quicParams") : nullptr;
    if (qp == nullptr || !qp->is_object()) continue;
    for (auto it = qp->begin(); it != qp->end();) it = it->is_null() ? qp->erase(it) : std::next(it);
  }

  xrayMigrateHysteriaSettings(doc, notes);

  std::vector<std::string> muxDropped, hopDropped, defaulted, repaired, salamander;
  for (size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!ob.is_object() || lowerASCII(textOf(member(ob, "protocol"))) != "hysteria") continue;
    Json* mux = member(ob, "mux");
    if (mux == nullptr || !mux->is_object() || !isTrue(member(*mux, "enabled"))) continue;
    for (const auto& k : xrayFoldKeys(ob, "mux")) ob.erase(k);
    muxDropped.push_back(outboundLabel(ob, i));
  }

  for (size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!ob.is_object() || networkOf(ob) != "hysteria") continue;
    Json* ss = streamSettings(ob);
    Json* fm = ensureObject(*ss, "finalmask");
    Json* qp = fm ? ensureObject(*fm, "quicParams") : nullptr;
    if (qp == nullptr) continue;
    std::string label = outboundLabel(ob, i);

    if (isChained(ob)) {
      bool dropped = false;
      for (const auto& k : xrayFoldKeys(*qp, "udpHop")) {
        const Json& hop = (*qp)[k];
        if (hop.is_object() && !isNullish(xrayGetFold(hop, "ports"))) {
          qp->erase(k);
          dropped = true;
        }
      }
      if (dropped) hopDropped.push_back(label);
    }

    bool changed = false, keepAliveDefaulted = false, unused = false;
    changed |= clampKnob(*qp, "keepAlivePeriod", kKeepAliveMin, kKeepAliveMax, kKeepAliveDefault, keepAliveDefaulted);
    changed |= clampKnob(*qp, "maxIdleTimeout", kIdleMin, kIdleMax, std::nullopt, unused);
    changed |= clampKnob(*qp, "maxIncomingStreams", kMinIncomingStreams, std::nullopt, std::nullopt, unused);
    for (const char* w : {"initStreamReceiveWindow", "maxStreamReceiveWindow", "initConnectionReceiveWindow",
                          "maxConnectionReceiveWindow"})
      changed |= clampKnob(*qp, w, kMinReceiveWindow, std::nullopt, std::nullopt, unused);
    for (const auto& k : xrayFoldKeys(*qp, "udpHop")) {
      Json& hop = (*qp)[k];
      if (hop.is_object()) changed |= repairHopInterval(hop);
    }
    if (keepAliveDefaulted) defaulted.push_back(label);
    if (changed) repaired.push_back(label);

    bool pmtuServed = false;
    for (const auto& k : xrayFoldKeys(*qp, "disablePathMTUDiscovery")) pmtuServed |= !(*qp)[k].is_null();
    if (hasSalamander(member(*fm, "udp")) && !pmtuServed) {
      for (const auto& k : xrayFoldKeys(*qp, "disablePathMTUDiscovery")) qp->erase(k);
      (*qp)["disablePathMTUDiscovery"] = true;
      salamander.push_back(label);
    }
  }

  if (!muxDropped.empty())
    notes.push_back(
        format("dropped mux on %d hysteria outbound(s) (%s): the mux rides one stream to a "
               "pseudo-destination that a Hysteria2 server other than Xray's own dials as a real host, so "
               "every muxed flow of the leg failed; QUIC multiplexes the streams itself",
               muxDropped.size(), guardList(muxDropped)));
  if (!hopDropped.empty())
    notes.push_back(
        format("dropped finalmask.quicParams.udpHop on %d hysteria outbound(s) (%s): the outbound dials "
               "through another outbound, where Xray refuses to hop (\"udphop requires being at the "
               "outermost level\") and every dial of the leg failed",
               hopDropped.size(), guardList(hopDropped)));
  if (!defaulted.empty())
    notes.push_back(
        format("set finalmask.quicParams.keepAlivePeriod to %d s on %d hysteria outbound(s) (%s) that "
               "served none: Xray sends no QUIC keep-alive by default, so every stream left open died "
               "after 30 s of silence on the leg; a served value wins",
               kKeepAliveDefault, defaulted.size(), guardList(defaulted)));
  if (!repaired.empty())
    notes.push_back(
        format("repaired the served QUIC parameters of %d hysteria outbound(s) (%s): Xray refuses the "
               "outbound for a keepAlivePeriod outside %d..%d s, a maxIdleTimeout outside %d..%d s, a "
               "receive window below %d B, maxIncomingStreams below %d or a udpHop.interval below %d s — "
               "local knobs: the nearest accepted value runs, a negative one is dropped, and a 0 / null "
               "spelling next to a served one is removed",
               repaired.size(), guardList(repaired), kKeepAliveMin, kKeepAliveMax, kIdleMin, kIdleMax,
               kMinReceiveWindow, kMinIncomingStreams, kMinHopInterval));
  if (!salamander.empty())
    notes.push_back(
        format("set finalmask.quicParams.disablePathMTUDiscovery on %d hysteria outbound(s) (%s) behind a "
               "salamander mask: the mask hides the socket from the QUIC stack, so the don't-fragment bit "
               "is never set while path-MTU probing still grows the datagrams to about 1450 bytes, which "
               "a path with a smaller MTU drops; a served value wins",
               salamander.size(), guardList(salamander)));
}

}  // namespace lumarin::config
