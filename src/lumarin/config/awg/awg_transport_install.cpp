/*
 * Builds the `awg` transport pair from a configuration node and registers it as a transport type.
 * parseAWGTransport parses the node and derives a reuse key from the exact text the device would
 * be given. In the host process (no cross-core build record) it first tries to ride a device
 * waiting in the reuse slot. Otherwise it claims one device per private key, wraps it in a
 * transport, and on a real build retains it, publishes a reuse entry holding only weak references,
 * marks it live, starts the supervisor and warms the device with a handshake. Every path returns
 * the pair wrapped by the node's traffic policy, except a reuse hit, which goes through
 * coreSwitchReuse.
 */
#include "lumarin/config/awg/awg_transport_install.h"

#include "base/format.h"
#include "base/route_log.h"
#include "lumarin/config/awg/awg_first_hop.h"
#include "lumarin/config/awg/awg_install.h"
#include "lumarin/config/awg/awg_key_registry.h"
#include "lumarin/config/awg/awg_uapi_text.h"
#include "lumarin/config/module.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/supervise/core_hooks.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/traffic_policy.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/methods.h"

namespace lumarin::config {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Lines go to the build deps' log callback when one is set, and to the route log otherwise.
void logLine(const AWGTransportDeps& deps, const std::string& line) {
  if (deps.build.log)
    deps.build.log(line);
  else
    appendRouteLog(line);
}

}  // namespace

Task<Result<TransportPairPtr>> parseAWGTransport(Context ctx, configyaml::ConfigNode node, AWGTransportDeps deps) {
  // 1-3. Refusal, markers, policy switches, the configuration.
  if (Error e = requiredRouteRefusal(ctx, "awg")) co_return fail(e);
  // A non-null record means a cross-core build. The reuse slot, log resets, single-route flag,
  // instance retention and supervisor are all skipped, and the transport and closer are handed
  // back through the record instead.
  CrossCoreBuild* cross = crossCoreBuild(ctx);
  const TrafficPolicy policy = readTrafficPolicy(node);
  auto parsed = parseAWGTransportConfig(node);
  if (!parsed) co_return fail(parsed.error());
  AWGConfig cfg = std::move(*parsed);

  // 4. The reuse key: the device's settings as it would be given them.
  auto uapi = awgIPC(cfg);
  // A malformed key fails the whole parse here, before any device is claimed or built.
  if (!uapi) co_return fail(uapi.error());
  const std::string extra = awgExtraUAPI(cfg).text;
  // Because the key covers the UAPI text, addresses, DNS, MTU and passthrough text, a change in
  // any of them misses the slot and builds a new device.
  const std::string reuseKey = awgReuseKey(cfg, *uapi, extra);

  // 5. A running device of the same settings is ridden (the host process
  // only; elsewhere the slot is always empty).
  if (!cross) {
    setSessionSpread(false);
    if (auto entry = reuseTake(reuseKey)) {
      setCoreReused(true);
      TransportPairPtr pair = entry->makePair();
      // The reused pair is wrapped with this node's policy rather than a stored one, so a policy
      // change takes effect even when the device is ridden.
      pair = applyTrafficPolicy(pair, policy, entry->directFn);
      co_return coreSwitchReuse(entry->instance, pair);
    }
    // Logs are rotated and reset only when a fresh device is about to be built.
    rotateCoreLog();
    resetRouteLog();
  }

  // 6. Keys nothing reads.
  if (auto unknown = awgUnknownKeys(node); !unknown.empty())
    logLine(deps, "[awg] ignored unrecognised config keys: " + join(unknown) +
                      " (if one of these is an obfuscation parameter it is NOT reaching the device, and the tunnel will "
                      "fail silently)");

  // 7. One device per key.
  const std::string endpoint = cfg.peers[0].endpoint;
  AWGBuildDeps buildDeps = deps.build;
  // The builder lambda captures ctx, cfg, endpoint and buildDeps by reference, so these locals
  // must outlive every call the claim makes to it.
  auto claim = co_await awgKeyClaimStandalone(
      awgKeyIdentity(cfg.privateKey), reuseKey, [&ctx, &cfg, &endpoint, &buildDeps]() -> Task<Result<AWGBuild>> {
        return buildAWGDevice(ctx, cfg, 0, awgLastResolvedFor(endpoint), buildDeps);
      });
  if (!claim) co_return fail(claim.error());
  const AWGBuild& build = *claim->build;
  // Another user already holds a device for this private key. Its TCP buffer bounds are reset for
  // this transport, and the result of that call is ignored.
  if (claim->rode) {
    (void)build.device->stack()->setTCPBufferBounds(awgBufferBounds(0));
    logLine(deps, "[awg] the key's device is already up for an AWG leg of the xray pool — riding it (one device per key)");
  }
  // The closer ties the device to the claim's release, so closing it gives up this transport's
  // hold on the key.
  auto closer = std::make_shared<AWGCloser>(build.device, claim->release);

  // 8. One route only: the connect check stops at its first failure.
  if (!cross) {
    setCoreReused(false);
    connectivity::setSingleRouteFlag(true);
  }

  // 9. A parse-only build keeps nothing running.
  BuildClass kind = classifyBuild(ctx);
  // Cross-core builds are always real; otherwise a build is real only when the classification is
  // certain and not parse-only. An uncertain classification is neither retained nor closed.
  bool real = cross || (kind.certain && !kind.parseOnly);
  if (cross) {
    startMemoryGuard();
  } else if (real) {
    retainInstance(closer);
    startMemoryGuard();
  } else if (kind.certain && kind.parseOnly) {
    // The transport is still created over the closed device, so the parse-only reader gets a pair
    // with its first hop.
    co_await closer->close();
  }

  // 10. The transport.
  AWGTransport::Init init;
  init.closer = closer;
  init.cfg = cfg;
  init.rebuildCfg = node;
  init.resolvedEndpoint = build.resolvedEndpoint;
  init.resolvedFromHost = build.resolvedHost;
  init.uplink = build.uplink;
  AWGTransportPtr transport = AWGTransport::create(std::move(init), deps);
  transport->logRouteSelection(build);

  // 11. The session's live transport and its supervisor.
  uint64_t epoch = 0;
  // Only a real host-process build publishes the reuse entry, live transport and supervisor;
  // elsewhere epoch stays 0.
  if (real && !cross) {
    std::weak_ptr<AWGTransport> weak = transport;
    std::string firstHop = build.firstHop;
    ReuseEntry e;
    e.key = reuseKey;
    e.instance = closer;
    // Weak references keep the reuse slot from holding the transport alive; once it is gone, both
    // callbacks return null.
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
    setLiveTransport(transport);
    // The same epoch goes to the supervisor and to armCoreSwitch.
    epoch = nextConnEpoch();
    startSupervisor(epoch, transport);
  }

  // 12. A warm device before the connect check runs its UDP probe.
  if (real) {
    // The wait runs only when the kick was sent, so a failed kick skips both the wait and the
    // warning. The "3s" in the text mirrors kAWGFirstHandshakeWait and must change with it.
    if (co_await transport->kickHandshake() && !co_await transport->waitHandshake(kAWGFirstHandshakeWait))
      logLine(deps, std::string("[awg] no peer handshake within ") + "3s" +
                        " of the first build - continuing anyway, but the connect-time UDP probe may run against a "
                        "cold device and latch UDP off for the whole session");
  }

  // 13. The pair with the traffic policy.
  TransportPairPtr pair = transport->pair(build.firstHop);
  std::weak_ptr<AWGTransport> weak = transport;
  pair = applyTrafficPolicy(pair, policy, [weak]() -> StreamDialFn {
    auto t = weak.lock();
    return t ? t->directDialFn() : nullptr;
  });
  if (policy.active()) logLine(deps, trafficPolicyLine(policy));

  // 14-15.
  if (cross) {
    cross->transport = transport;
    cross->instance = closer;
    co_return pair;
  }
  // Uncertain and parse-only builds fall through and return the bare policy-wrapped pair.
  if (real) co_return armCoreSwitch(epoch, transport, closer, pair);
  co_return pair;
}

void installAWGTransport(AWGTransportDeps deps) {
  installAWGConfig();
  // The reuse slot a running device waits in is emptied on the host's word.
  registerMethod("ClearSingboxReuse", [](const std::string&) -> InvokeMethodResult {
    reuseClear();
    return {};
  });
  registerTransportPairType(
      "awg", [deps](std::shared_ptr<const TransportProvider>, Context ctx, ConfigNode node) {
        return parseAWGTransport(std::move(ctx), std::move(node), deps);
      });
}

}  // namespace lumarin::config
