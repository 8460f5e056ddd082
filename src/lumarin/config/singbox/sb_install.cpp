/*
 * Registers the `singbox`, `vless` and `hysteria2` transport types and builds a singbox engine
 * instance for each parse. A full `singbox` map goes through sbPipeline and then tries a running
 * instance under the same reuse key. Without one it builds a core, waits for a first live
 * selection when a group has two or more members, and keeps or closes the instance. `vless` and
 * `hysteria2` records become a one-outbound document handled by oneOutbound, which requires an
 * outbound tagged "proxy". Both paths end in finishBuild, which makes the transport and, for a
 * real non-cross build, registers it as live and starts its supervisor.
 */
#include "lumarin/config/singbox/sb_install.h"

#include <algorithm>
#include <cctype>

#include "base/async.h"
#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "lumarin/config/module.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/singbox/sb_packet_conn.h"
#include "lumarin/config/supervise/core_hooks.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/traffic_policy.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/methods.h"

namespace lumarin::config {

namespace {

// Uses the transport's log hook when one is set, otherwise the shared route log.
void logLine(const SbInstallDeps& deps, const std::string& line) {
  if (deps.transport.log)
    deps.transport.log(line);
  else
    appendRouteLog(line);
}

// The spread strategy's name from the map's `spread` key.
std::string spreadName(const configyaml::ConfigNode& node) {
  // A missing key or a non-string value gives "off". Otherwise the value is trimmed, lowercased
  // and its aliases folded, so " RR " becomes "rr" and then "roundrobin". Any unknown word, or an
  // all-blank value (trimmed to ""), also gives "off".
  const configyaml::ConfigNode* v = node.find("spread");
  if (!v || !v->str()) return "off";
  std::string s = *v->str();
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (s == "rr" || s == "roundrobin" || s == "round-robin") return "roundrobin";
  if (s == "hash" || s == "sticky") return "hash";
  if (s == "random") return "random";
  return "off";
}

// An empty path when no coreLogPath hook is given.
std::string coreLogPath(const SbInstallDeps& deps) {
  return deps.transport.coreLogPath ? deps.transport.coreLogPath() : std::string();
}

void markRouteLogReset() {
  resetRouteLog();
  // Records the reset time so that SbPacketConn notes slow UDP opens only within the window that
  // starts here.
  sbNoteRouteLogReset(Runtime::get().clock().now());
}

// Steps shared by both builders once the instance runs: the transport, its
// registration as the live one, the pair with the traffic policy.
struct Built {
  SbTransportPtr transport;
  TransportPairPtr pair;
  uint64_t epoch = 0;
};

// Only a real build that is not cross-core registers a reuse entry, becomes the live transport and
// gets a supervisor epoch; any other build returns with epoch 0. The reuse entry's callbacks hold
// only a weak pointer, so the entry does not keep the transport alive, and they return null once
// it is gone.
Built finishBuild(const Context& ctx, SbState st, const std::string& json, const std::string& firstHop,
                  const std::string& reuseKey, const TrafficPolicy& policyIn, const SbInstallDeps& deps, bool real,
                  bool cross) {
  Built b;
  b.transport = SbTransport::create(st, json, deps.transport);
  if (real && !cross) {
    std::weak_ptr<SbTransport> weak = b.transport;
    // oneOutbound passes an empty key, so its instances are never offered for reuse.
    if (!reuseKey.empty()) {
      ReuseEntry e;
      e.key = reuseKey;
      e.instance = st.core;
      e.makePair = [weak, firstHop]() -> TransportPairPtr {
        auto t = weak.lock();
        return t ? t->pair(firstHop) : nullptr;
      };
      e.directFn = [weak]() -> StreamDialFn {
        auto t = weak.lock();
        return t ? t->directDialFn() : nullptr;
      };
      e.firstHop = firstHop;
      reusePut(std::move(e));
    }
    setLiveTransport(b.transport);
    // The same epoch is handed back to the caller for armCoreSwitch, which ties the switch to this
    // supervisor.
    b.epoch = nextConnEpoch();
    startSupervisor(b.epoch, b.transport);
  }
  TrafficPolicy policy = policyIn;
  // Without a "direct" outbound there is nothing to route BitTorrent to, so the flag is cleared
  // before the policy wraps the pair.
  if (policy.bittorrentDirect && !st.direct) {
    logLine(deps,
            "[singbox] bittorrentDirect ignored: the config has no outbound tagged \"direct\", so BitTorrent "
            "stays on the proxy");
    policy.bittorrentDirect = false;
  }
  TransportPairPtr pair = b.transport->pair(firstHop);
  std::weak_ptr<SbTransport> weak = b.transport;
  // The direct dialer is looked up at dial time through the weak pointer, so it yields null once
  // the transport is destroyed.
  pair = applyTrafficPolicy(pair, policy, [weak]() -> StreamDialFn {
    auto t = weak.lock();
    return t ? t->directDialFn() : nullptr;
  });
  if (policy.active()) logLine(deps, trafficPolicyLine(policy));
  (void)ctx;
  b.pair = pair;
  return b;
}

// Keeps the instance of a real build (retained, memory guard) or closes
// that of a parse-only one.
Task<void> keepOrClose(const SbCorePtr& core, bool real, bool cross, bool parseOnly) {
  // A cross-core build only starts the memory guard, since its instance is kept in the cross
  // record. A real build retains its instance. A build known to be parse-only closes it. An
  // uncertain, non-real build does none of these.
  if (cross) {
    startMemoryGuard();
  } else if (real) {
    retainInstance(core);
    startMemoryGuard();
  } else if (parseOnly) {
    co_await core->close();
  }
}

}  // namespace

// Cross-core builds (cross non-null) skip every session-wide step: spread flag, reuse, log
// rotation, single-route flag and core switch.
Task<Result<TransportPairPtr>> parseSingboxTransport(Context ctx, configyaml::ConfigNode node, SbInstallDeps deps) {
  // 1. Refusal, markers, policy, spreading.
  if (Error e = requiredRouteRefusal(ctx, "singbox")) co_return fail(e);
  CrossCoreBuild* cross = crossCoreBuild(ctx);
  const TrafficPolicy policy = readTrafficPolicy(node);
  const std::string spread = spreadName(node);

  // 2. The pipeline.
  auto doc = sbPipeline(node, connectivity::dnsProbeResolver());
  if (!doc) co_return fail(errorf("invalid singbox config: %w", doc.error()));

  // 3. A running instance of the same document is ridden.
  const std::string reuseKey = doc->json + std::string(1, '\0') + "spread=" + spread;
  if (!cross) {
    setSessionSpread(spread != "off");
    // A hit builds no core: it takes a fresh pair from the running instance, applies this parse's
    // traffic policy (not the stored one), and goes through coreSwitchReuse.
    if (auto entry = reuseTake(reuseKey)) {
      setCoreReused(true);
      TransportPairPtr pair = entry->makePair();
      pair = applyTrafficPolicy(pair, policy, entry->directFn);
      co_return coreSwitchReuse(entry->instance, pair);
    }
  }

  // 4-7. The instance.
  if (!cross) {
    rotateCoreLog();
    markRouteLogReset();
    for (const std::string& n : doc->notes) logLine(deps, "[singbox] " + n);
    if (spread != "off")
      logLine(deps,
              format("[spread] per-connection route spreading: %s (engages once >= %d members are alive)", spread, 2));
  }
  SbBuildSteps steps;
  steps.defaultDNS = connectivity::dnsProbeResolver();
  steps.logPath = coreLogPath(deps);
  auto st = sbBuildCore(doc->json, steps, deps.transport.engine);
  if (!st) co_return fail(st.error());

  // 9. The first live selection (a parse-only build is closed at once: it
  // does not wait for one).
  BuildClass kind = classifyBuild(ctx);
  // A largest group of fewer than two members means there is no alternative route. That sets the
  // single-route flag and skips the wait for a first selection.
  const size_t largest = sbLargestGroup(*st->core->instance());
  if (!cross) {
    setCoreReused(false);
    if (largest < 2) connectivity::setSingleRouteFlag(true);
  }
  // A build known to be parse-only is closed right after, so waiting for a selection would only
  // delay it.
  if (largest > 1 && !(kind.certain && kind.parseOnly))
    co_await sbWaitFirstSelection(ctx, st->core->instance(), deps.transport.firstSelectionWait);

  // 11. Real builds keep their instance.
  const bool real = cross || (kind.certain && !kind.parseOnly);
  co_await keepOrClose(st->core, real, cross != nullptr, kind.certain && kind.parseOnly);

  // 12-15.
  const std::string firstHop = sbFirstHop(doc->json);
  Built b = finishBuild(ctx, *st, doc->json, firstHop, reuseKey, policy, deps, real, cross != nullptr);
  b.transport->reportRoute();
  if (cross) {
    cross->transport = b.transport;
    cross->instance = st->core;
    co_return b.pair;
  }
  // Only a real non-cross build arms the core switch, using the epoch its supervisor was started
  // with.
  if (real) co_return armCoreSwitch(b.epoch, b.transport, st->core, b.pair);
  co_return b.pair;
}

namespace {

Task<Result<TransportPairPtr>> oneOutbound(Context ctx, SbOneOutbound one, SbInstallDeps deps) {
  CrossCoreBuild* cross = crossCoreBuild(ctx);
  for (const std::string& n : one.notes) logLine(deps, n);
  const std::string json = sbOneOutboundDocument(one, connectivity::dnsProbeResolver());
  SbBuildSteps steps;
  steps.defaultDNS = connectivity::dnsProbeResolver();
  auto st = sbBuildCore(json, steps, deps.transport.engine);
  if (!st) co_return fail(st.error());
  // The one-outbound document must define an outbound tagged "proxy"; without it the freshly built
  // core is closed before failing. On success that outbound becomes the transport's output and no
  // direct outbound is set.
  auto proxy = st->core->instance()->outbounds().outbound("proxy");
  if (!proxy) {
    co_await st->core->close();
    co_return fail(Error::make("singbox: outbound \"proxy\" not found"));
  }
  st->out = proxy;
  st->direct = nullptr;

  BuildClass kind = classifyBuild(ctx);
  const bool real = cross || (kind.certain && !kind.parseOnly);
  if (real && !cross) {
    markRouteLogReset();
    std::string rule;
    // 31 heavy rule characters, the same count as the header line below, so the banner's closing
    // line matches its width.
    for (int i = 0; i < 31; ++i) rule += "━";
    logLine(deps, "━━━━━ VPN route selection ━━━━━");
    logLine(deps, "✓ Connected via: " + one.type + " → " + one.firstHop);
    logLine(deps, "  reason: single configured route (no alternatives offered)");
    logLine(deps, rule);
    connectivity::setSingleRouteFlag(true);
  }
  co_await keepOrClose(st->core, real, cross != nullptr, kind.certain && kind.parseOnly);
  // An empty reuse key and a default policy: a single-outbound instance never enters the reuse
  // table.
  Built b = finishBuild(ctx, *st, json, one.firstHop, "", TrafficPolicy{}, deps, real, cross != nullptr);
  if (cross) {
    cross->transport = b.transport;
    cross->instance = st->core;
    co_return b.pair;
  }
  if (real) co_return armCoreSwitch(b.epoch, b.transport, st->core, b.pair);
  co_return b.pair;
}

}  // namespace

// Server names are resolved through deps.resolve before the one-outbound document is built.
Task<Result<TransportPairPtr>> parseVlessTransport(Context ctx, configyaml::ConfigNode node, SbInstallDeps deps) {
  if (Error e = requiredRouteRefusal(ctx, "vless")) co_return fail(e);
  auto one = co_await sbVlessOutbound(ctx, node, deps.resolve);
  if (!one) co_return fail(one.error());
  co_return co_await oneOutbound(ctx, std::move(*one), std::move(deps));
}

Task<Result<TransportPairPtr>> parseHysteria2Transport(Context ctx, configyaml::ConfigNode node, SbInstallDeps deps) {
  if (Error e = requiredRouteRefusal(ctx, "hysteria2")) co_return fail(e);
  auto one = co_await sbHysteria2Outbound(ctx, node, deps.resolve);
  if (!one) co_return fail(one.error());
  co_return co_await oneOutbound(ctx, std::move(*one), std::move(deps));
}

// Each factory captures its own copy of deps and ignores the provider argument. The first-hop
// reader reports the parse result with an empty third field.
void installSingboxTransport(SbInstallDeps deps) {
  registerFirstHopReader("singbox", [](const ConfigNode& transport) {
    SbFirstHopReading r = SingboxFirstHopForParse(transport);
    return FirstHopReading{r.recognised, r.firstHop, {}, r.err};
  });
  registerTransportPairType("singbox", [deps](std::shared_ptr<const TransportProvider>, Context ctx, ConfigNode node) {
    return parseSingboxTransport(std::move(ctx), std::move(node), deps);
  });
  registerTransportPairType("vless", [deps](std::shared_ptr<const TransportProvider>, Context ctx, ConfigNode node) {
    return parseVlessTransport(std::move(ctx), std::move(node), deps);
  });
  registerTransportPairType("hysteria2",
                            [deps](std::shared_ptr<const TransportProvider>, Context ctx, ConfigNode node) {
                              return parseHysteria2Transport(std::move(ctx), std::move(node), deps);
                            });
}

}  // namespace lumarin::config
