/*
 * Builds the `xray` transport pair from a served config entry and registers it as a transport
 * type. parseXrayTransport reads the traffic policy and TLS extras and normalizes the document.
 * Outside a cross-core build it first tries the reuse slot keyed by xrayReuseKey, and only builds
 * when that slot gives no pair. The built instance is then kept for a real build, handed to the
 * cross-core record, or closed again for a parse-only check. A real build that is not cross-core
 * also publishes the transport as live, fills the reuse slot, takes a new connection epoch and
 * starts the supervisor.
 */
#include "lumarin/config/xray/xray_transport_install.h"

#include "base/format.h"
#include "base/route_log.h"
#include "lumarin/config/module.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/supervise/core_hooks.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/traffic_policy.h"
#include "lumarin/config/xray/normalize.h"
#include "lumarin/config/xray/notes.h"
#include "lumarin/config/xray/xray_transport.h"

namespace lumarin::config {

using configyaml::ConfigNode;

// Missing or wrongly typed keys keep the defaults; a string allowPQ is true only for exactly
// "true" or "1", so "yes" gives false.
XrayTLSExtras readXrayTLSExtras(const ConfigNode& entry) {
  XrayTLSExtras x;
  if (const ConfigNode* raw = entry.find("clientHelloRaw"))
    if (const std::string* s = raw->str()) x.clientHelloRaw = *s;
  if (const ConfigNode* pq = entry.find("allowPQ")) {
    if (const bool* b = pq->boolean()) x.allowPQ = *b;
    else if (const std::string* s = pq->str()) x.allowPQ = *s == "true" || *s == "1";
  }
  return x;
}

// The NUL separators keep the fields from running together: json "{}" with raw "ab" and PQ on
// gives "xray\0{}\0chraw=ab\0pq=true", 24 bytes.
std::string xrayReuseKey(const std::string& json, const XrayTLSExtras& extras) {
  std::string key = "xray";
  key += '\0';
  key += json;
  key += '\0';
  key += "chraw=" + extras.clientHelloRaw;
  key += '\0';
  key += extras.allowPQ ? "pq=true" : "pq=false";
  return key;
}

Task<Result<TransportPairPtr>> parseXrayTransport(Context ctx, ConfigNode node, XrayBuildDeps deps) {
  // 1. Markers, the traffic policy, the TLS extras. Every direct socket of
  // this process carries the mark that keeps it out of the tunnel, so a
  // requested BitTorrent direct path is kept.
  if (Error e = requiredRouteRefusal(ctx, "xray")) co_return fail(e);
  CrossCoreBuild* cross = crossCoreBuild(ctx);
  TrafficPolicy policy = readTrafficPolicy(node);
  const XrayTLSExtras extras = readXrayTLSExtras(node);

  // 2. Normalization.
  XrayNormalized norm = xrayPipelineJSON(node);
  if (norm.err) co_return fail(errorf("invalid xray config: %w", norm.err));
  const std::string key = xrayReuseKey(norm.json, extras);

  // 3. A running instance of the same document and extras is ridden.
  if (!cross) {
    setSessionSpread(false);
    // The take empties the slot, so only the next identical parse rides the instance; when
    // makePair yields null because the transport is gone, the code falls through to a fresh build.
    if (auto entry = reuseTake(key)) {
      setCoreReused(true);
      TransportPairPtr pair = entry->makePair();
      if (pair) {
        pair = applyTrafficPolicyGated(pair, policy, entry->directFn, nullptr);
        co_return coreSwitchReuse(entry->instance, pair);
      }
    }
    rotateCoreLog();
    resetRouteLog();
  }

  // 4. The notes users should see.
  for (const std::string& note : norm.notes)
    if (xrayNoteForRouteLog(note)) appendRouteLog("[xray] config normalized: " + note);

  // 5-6. The build.
  BuildClass kind = classifyBuild(ctx);
  // A cross-core build counts as real; an uncertain classification without one leaves both flags
  // false, so step 8 neither retains nor closes the instance.
  const bool parseOnly = !cross && kind.certain && kind.parseOnly;
  const bool real = cross || (kind.certain && !kind.parseOnly);
  auto built = co_await buildXrayInstance(ctx, norm.json, extras, deps);
  if (!built) co_return fail(built.error());
  for (const std::string& note : built->notes) appendRouteLog("[xray] " + note);
  XrayCorePtr core = built->core;

  // 8. The retained instance; a parse check keeps nothing running.
  if (cross) {
    startMemoryGuard();
  } else if (real) {
    retainInstance(core);
    startMemoryGuard();
  } else if (parseOnly) {
    // The parse-only instance is closed before xrayRestoreLive runs.
    co_await core->close();
    xrayRestoreLive();
  }

  // 9. The transport.
  XrayTransport::Init init;
  init.json = norm.json;
  init.extras = extras;
  init.policy = policy;
  init.deps = deps;
  XrayTransportPtr transport = XrayTransport::create(std::move(init));
  transport->adopt(*built);
  // The stored lambdas hold only this weak reference, so they never keep the transport alive and
  // yield null once it is gone.
  std::weak_ptr<XrayTransport> weak = transport;
  auto directSource = [weak]() -> StreamDialFn {
    auto t = weak.lock();
    return t ? t->directDialFn() : nullptr;
  };

  // 11. The session's live transport, its epoch and its supervisor.
  uint64_t epoch = 0;
  if (real && !cross) {
    std::string firstHop = built->firstHop;
    ReuseEntry e;
    e.key = key;
    e.instance = core;
    e.makePair = [weak, firstHop]() -> TransportPairPtr {
      auto t = weak.lock();
      return t ? t->pair(firstHop) : nullptr;
    };
    e.directFn = directSource;
    e.firstHop = firstHop;
    reusePut(std::move(e));
    setCoreReused(false);
    setLiveTransport(transport);
    setXrayLiveSource([weak]() -> std::optional<XrayLiveSettings> {
      auto t = weak.lock();
      // Answers only while this transport is still the live one, so a replaced transport reports
      // nothing.
      if (!t || liveTransport().get() != t.get()) return std::nullopt;
      auto c = t->core();
      if (!c) return std::nullopt;
      return XrayLiveSettings{c->instance(), t->currentExtras()};
    });
    // The epoch is taken after the transport is made live and bound to the core's drains before
    // the supervisor starts on it.
    epoch = nextConnEpoch();
    core->bindDrains(epoch);
    startSupervisor(epoch, transport);
  }

  // 12. BitTorrent direct needs an outbound to go direct through.
  if (policy.bittorrentDirect && !built->hasDirect) {
    appendRouteLog(
        "[xray] bittorrentDirect ignored: the config has no outbound tagged \"direct\", so BitTorrent stays on the "
        "proxy");
    // Both copies are cleared because the transport keeps its own policy from Init, separate from
    // this local one.
    policy.bittorrentDirect = false;
    transport->clearBittorrentDirect();
  }

  // 13. The pair with its traffic policy.
  TransportPairPtr pair = transport->pair(built->firstHop);
  pair = applyTrafficPolicyGated(pair, policy, directSource, nullptr);
  if (policy.active()) appendRouteLog(trafficPolicyLine(policy));
  if (cross) {
    cross->transport = transport;
    cross->instance = core;
    co_return pair;
  }
  // The core switch is armed with the same epoch the supervisor got.
  if (real) co_return armCoreSwitch(epoch, transport, core, pair);
  co_return pair;
}

// deps is captured by value, so every later parse of this type builds with these same deps.
void installXrayTransport(XrayBuildDeps deps) {
  registerTransportPairType("xray", [deps](std::shared_ptr<const TransportProvider>, Context ctx, ConfigNode node) {
    return parseXrayTransport(std::move(ctx), std::move(node), deps);
  });
}

}  // namespace lumarin::config
