#include "lumarin/config/awg/awg_transport.h"

#include <map>
#include <mutex>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "base/strconv.h"
#include "configyaml/yaml_reader.h"
#include "engines/awg/netstack/tcp_conn.h"
#include "lumarin/config/awg/awg_first_hop.h"
#include "lumarin/config/awg/awg_handshake.h"
#include "lumarin/config/awg/awg_mask.h"
#include "lumarin/config/awg/awg_packet_conn.h"
#include "lumarin/config/awg/awg_stream_conn.h"
#include "lumarin/config/awg/awg_validate.h"
#include "lumarin/config/reconnect/doh_resolve.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/log_gate.h"

namespace lumarin::config {

namespace ip = boost::asio::ip;
namespace ns = awg::netstack;

namespace {

struct NameCache {
  struct Entry {
    std::string ip;
    TimePoint stored;
  };
  std::mutex mu;
  std::map<std::string, Entry> byHost;
};
NameCache& nameCache() { return Runtime::get().service<NameCache>(); }

// Said once for the life of the process.
struct DoHFallbackNote {
  std::atomic<bool> said{false};
};

bool isV4(const ip::address& a) { return a.is_v4() || a.to_v6().is_v4_mapped(); }

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The tunnel's DNS-over-HTTPS lookup when none was given: the pre-tunnel
// resolvers' addresses, reached through the tunnel.
Task<std::string> defaultTunnelDoH(Context ctx, std::string name, StreamDialFn dial) {
  co_return co_await resolveServerDomainIfNeeded(std::move(ctx), std::move(name), std::move(dial));
}

// Dials through one stack: the in-tunnel path of the DNS-over-HTTPS lookup.
struct StackDial {
  std::shared_ptr<ns::Netstack> stack;
  Task<Result<StreamConnPtr>> operator()(Context ctx, std::string address) const {
    auto hp = parseHostPort(address);
    if (!hp) co_return fail(hp.error());
    HostPort target = *hp;
    co_return co_await stack->dialTCP(std::move(ctx), target);
  }
};

}  // namespace

// ---- name cache and family ----------------------------------------------------------

void awgNameCachePut(const std::string& host, const std::string& address) {
  NameCache& c = nameCache();
  std::lock_guard lk(c.mu);
  c.byHost[host] = {address, Runtime::get().clock().now()};
}

std::optional<std::string> awgNameCacheGet(const std::string& host) {
  NameCache& c = nameCache();
  std::lock_guard lk(c.mu);
  auto it = c.byHost.find(host);
  if (it == c.byHost.end() || Runtime::get().clock().now() - it->second.stored >= kAWGNameTTL) return std::nullopt;
  return it->second.ip;
}

void awgNameCacheDrop(const std::string& host) {
  NameCache& c = nameCache();
  std::lock_guard lk(c.mu);
  c.byHost.erase(host);
}

std::optional<std::string> awgPickFamily(const std::vector<std::string>& answers,
                                         const std::vector<ip::address>& locals) {
  bool has4 = false, has6 = false;
  for (const auto& l : locals) (isV4(l) ? has4 : has6) = true;
  auto first = [&](bool v4) -> std::optional<std::string> {
    for (const std::string& a : answers) {
      boost::system::error_code ec;
      ip::address addr = ip::make_address(a, ec);
      if (!ec && isV4(addr) == v4) return a;
    }
    return std::nullopt;
  };
  if (has4 || !has6)
    if (auto a = first(true)) return a;
  if (has6)
    if (auto a = first(false)) return a;
  if (locals.empty() && !answers.empty()) return answers.front();
  return std::nullopt;
}

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<AWGTransport> AWGTransport::create(Init init, AWGTransportDeps deps) {
  return std::shared_ptr<AWGTransport>(new AWGTransport(std::move(init), std::move(deps)));
}

AWGTransport::AWGTransport(Init init, AWGTransportDeps deps)
    : deps_(std::move(deps)),
      closer_(std::move(init.closer)),
      cfg_(std::move(init.cfg)),
      rebuildCfg_(std::move(init.rebuildCfg)),
      resolvedEndpoint_(std::move(init.resolvedEndpoint)),
      resolvedFromHost_(std::move(init.resolvedFromHost)),
      uplink_(std::move(init.uplink)) {
  host_ = std::make_shared<AWGFlowHost>([this](const std::string& l) { log(l); }, deps_.build.clock);
  if (closer_ && closer_->device()) host_->setStack(closer_->device()->stack());
}

AWGTransport::~AWGTransport() { host_->tasks().cancel(); }

Clock& AWGTransport::clock() const { return deps_.build.clock ? *deps_.build.clock : Runtime::get().clock(); }

void AWGTransport::log(const std::string& line) const {
  if (deps_.build.log)
    deps_.build.log(line);
  else
    appendRouteLog(line);
}

Task<void> AWGTransport::shutdown() { co_await host_->tasks().shutdown(); }

AWGDevicePtr AWGTransport::device() const {
  std::shared_lock lk(mu_);
  return closer_ ? closer_->device() : nullptr;
}

AWGConfig AWGTransport::config() const {
  std::shared_lock lk(mu_);
  return cfg_;
}

CoreInstancePtr AWGTransport::liveInstance() const {
  std::shared_lock lk(mu_);
  return closer_;
}

bool AWGTransport::hasParked() const {
  std::shared_lock lk(mu_);
  return pendingCfg_.has_value();
}

bool AWGTransport::retirableBeforeSwap() {
  std::shared_lock lk(mu_);
  return !rebuildCfg_.isNil();
}

std::string AWGTransport::redialSeedConfig() {
  configyaml::ConfigNode node;
  {
    std::shared_lock lk(mu_);
    node = rebuildCfg_;
  }
  const auto* m = node.map();
  if (!m) return {};
  configyaml::ConfigNode::Map seed = *m;
  seed["$type"] = configyaml::ConfigNode("awg");
  auto json = configyaml::toJSON(configyaml::ConfigNode(std::move(seed)));
  return json ? *json : std::string();
}

bool AWGTransport::livenessVeto() {
  if (!lastDialResolveFail_.load()) return false;
  AWGDevicePtr dev = device();
  if (!dev) return false;
  auto hs = dev->lastHandshake();
  return hs && clock().wallNow() - *hs <= kAWGVetoFreshness;
}

// ---- pair and direct dial ---------------------------------------------------------------

Task<Result<StreamConnPtr>> awgDirectDial(Context ctx, std::string address) {
  auto [dctx, cancel] = withTimeout(ctx, kAWGDirectDialTimeout, Runtime::get().clock());
  TcpDialOptions o;
  o.keepAlive = true;
  auto c = co_await dialTcp(dctx, address, o);
  cancel();
  if (!c) co_return fail(c.error());
  co_return StreamConnPtr(std::make_unique<AWGStreamConn>(std::move(*c), nullptr, nullptr));
}

StreamDialFn AWGTransport::directDialFn() const {
  return [](Context ctx, std::string address) { return awgDirectDial(std::move(ctx), std::move(address)); };
}

TransportPairPtr AWGTransport::pair(const std::string& firstHop) {
  std::weak_ptr<AWGTransport> weak = weak_from_this();
  ConnectionProviderInfo info{ConnType::Tunneled, firstHop};
  auto sd = std::make_shared<StreamDialer>();
  sd->info = info;
  sd->dial = [weak](Context ctx, std::string address) -> Task<Result<StreamConnPtr>> {
    return dialOf(weak.lock(), std::move(ctx), std::move(address), false);
  };
  auto pl = std::make_shared<PacketListener>();
  pl->info = info;
  pl->listenPacket = [weak](Context ctx) -> Task<Result<PacketConnPtr>> {
    auto t = weak.lock();
    if (!t) return []() -> Task<Result<PacketConnPtr>> { co_return fail(Error::make("awg: transport closed")); }();
    return t->listenPacket(std::move(ctx));
  };
  pl->owner = shared_from_this();
  return std::make_shared<TransportPair>(TransportPair{std::move(sd), std::move(pl)});
}

Task<Result<PacketConnPtr>> AWGTransport::listenPacket(Context) {
  AWGDevicePtr dev = device();
  if (!dev) co_return fail(Error::make("awg: transport closed"));
  co_return AWGPacketConn::open(dev->stack(), dev->localAddresses());
}

// ---- handshakes ----------------------------------------------------------------------------

Task<bool> AWGTransport::kickHandshake() {
  AWGDevicePtr dev = device();
  AWGConfig cfg = config();
  if (!dev) co_return false;
  auto target = awgKickTarget(cfg, dev->localAddresses(), dev->options().dns);
  if (!target) co_return false;
  HostPort local{target->local.to_string(), 0};
  auto sock = dev->stack()->listenUDP(local);
  if (!sock) co_return false;
  (*sock)->setWriteDeadline(clock().now() + kAWGKickWriteDeadline);
  uint8_t zero = 0;
  HostPort to{target->target.to_string(), 53};
  auto sent = co_await (*sock)->writeTo(std::span<const uint8_t>(&zero, 1), to);
  (void)(*sock)->close();
  co_return sent.has_value();
}

Task<bool> AWGTransport::waitHandshake(Duration limit, Duration poll) {
  if (poll <= Duration::zero()) poll = kAWGHandshakePoll;
  TimePoint until = clock().now() + limit;
  for (;;) {
    AWGDevicePtr dev = device();
    if (dev && dev->lastHandshake()) co_return true;
    if (clock().now() >= until) co_return false;
    if (!co_await sleepFor(poll)) co_return false;
  }
}

// ---- dial ------------------------------------------------------------------------------------

Task<Result<StreamConnPtr>> AWGTransport::dialStream(Context ctx, std::string address) {
  return dialOf(shared_from_this(), std::move(ctx), std::move(address), false);
}

Task<Result<StreamConnPtr>> AWGTransport::dialStreamNoSpread(Context ctx, std::string address) {
  return dialOf(shared_from_this(), std::move(ctx), std::move(address), true);
}

void AWGTransport::noteDialError(const Error& e) {
  int64_t now = unixSeconds(clock().wallNow());
  int64_t last = lastErrLog_.load();
  if (last != 0 && now - last < std::chrono::duration_cast<std::chrono::seconds>(kAWGDialErrorEvery).count()) return;
  if (!lastErrLog_.compare_exchange_strong(last, now)) return;
  log(format("[%s] [awg] dial failed: %v (no handshake yet, or the exit is not answering)",
             clockText(clock().wallNow()), e));
}

Task<Result<std::string>> AWGTransport::resolveTarget(Context ctx, std::string host,
                                                      std::shared_ptr<ns::Netstack> stack,
                                                      std::vector<ip::address> locals) {
  if (awgParseIP(host)) co_return host;
  if (auto cached = awgNameCacheGet(host)) co_return *cached;
  auto answers = co_await stack->lookupHost(ctx, host);
  if (answers) {
    if (auto pick = awgPickFamily(*answers, locals)) {
      awgNameCachePut(host, *pick);
      co_return *pick;
    }
  }
  // The tunnel's DNS servers did not answer: ask DNS over HTTPS, through
  // the tunnel's own stack, so that the name never leaves it in the clear.
  StreamDialFn dial = StackDial{stack};
  std::string viaDoH;
  if (deps_.tunnelDoH)
    viaDoH = co_await deps_.tunnelDoH(ctx, host, dial);
  else
    viaDoH = co_await defaultTunnelDoH(ctx, host, dial);
  if (!viaDoH.empty() && viaDoH != host && awgParseIP(viaDoH)) {
    awgNameCachePut(host, viaDoH);
    if (!Runtime::get().service<DoHFallbackNote>().said.exchange(true))
      log(format("[%s] [awg] in-tunnel DNS did not answer for %s — resolving in-core names via DoH instead (traffic "
                 "still rides the tunnel)",
                 clockText(clock().wallNow()), host));
    co_return viaDoH;
  }
  Error why = answers ? Error::make("no address of a family the tunnel has") : answers.error();
  co_return fail(errorf("awg: cannot resolve %q in-tunnel: %w", host, why));
}

Task<Result<StreamConnPtr>> AWGTransport::dialOf(std::shared_ptr<AWGTransport> t, Context ctx, std::string address,
                                                 bool noSpread) {
  if (!t) co_return fail(Error::make("awg: transport closed"));
  AWGDevicePtr dev;
  AWGUplinkNotePtr uplink;
  {
    std::shared_lock lk(t->mu_);
    if (t->closer_) dev = t->closer_->device();
    uplink = t->uplink_;
  }
  if (!dev || dev->closed()) co_return fail(Error::make("awg: transport closed"));

  if (uplink) {
    std::string why = uplink->localSince(t->clock().wallNow() - kAWGUplinkRecent);
    if (!why.empty() && !dev->lastHandshake()) {
      (void)co_await t->kickHandshake();
      co_return fail(errorf("awg: the handshake could not leave the device: %s", why));
    }
  }

  CancelFunc cancel = [] {};
  if (!ctx.deadline()) {
    auto [c, cf] = withTimeout(ctx, kAWGDialTimeout, Runtime::get().clock());
    ctx = c;
    cancel = cf;
  }

  auto hp = splitHostPort(address);
  if (!hp) {
    cancel();
    co_return fail(errorf("awg: invalid address %q: %w", address, hp.error()));
  }
  auto port = parseUint(hp->second, 10, 16);
  if (!port || *port == 0 || hp->second.empty() || hp->second.find_first_not_of("0123456789") != std::string::npos) {
    cancel();
    co_return fail(errorf("awg: invalid port in %q", address));
  }
  const std::string host = hp->first;
  const bool isName = !awgParseIP(host).has_value();
  const bool* mark = ctx.value(kLivenessProbeMark);
  const bool probeName = noSpread && mark && *mark && isName;

  auto resolved = co_await t->resolveTarget(ctx, host, dev->stack(), dev->localAddresses());
  if (!resolved) {
    if (probeName) t->lastDialResolveFail_.store(true);
    cancel();
    co_return fail(resolved.error());
  }
  if (probeName) t->lastDialResolveFail_.store(false);

  HostPort target{*resolved, uint16_t(*port)};
  auto conn = co_await dev->stack()->dialTCP(ctx, target);
  cancel();
  if (!conn) {
    if (isName) awgNameCacheDrop(host);
    t->noteDialError(conn.error());
    co_return fail(conn.error());
  }
  HostPort local = (*conn)->localAddr(), remote = (*conn)->remoteAddr();
  t->host_->admitFlow();
  auto view = awgStackSendView(dev->stack(), local, remote);
  co_return StreamConnPtr(std::make_unique<AWGStreamConn>(std::move(*conn), t->host_, std::move(view)));
}

// ---- route selection ------------------------------------------------------------------------

RouteDecision awgRouteDecision(const AWGBuild& b) {
  RouteDecision d;
  d.chosen.protocol = "amneziawg/" + b.summary.version;
  d.chosen.name = "awg";
  d.chosen.server = b.firstHop;
  d.chosen.reason = "single peer, " + b.summary.features();
  return d;
}

void AWGTransport::logRouteSelection(const AWGBuild& b) {
  for (const std::string& line : awgRouteSelectionBlock(b)) log(line);
  (void)SetLastRouteDecision(awgRouteDecision(b));
}

// ---- rebuild --------------------------------------------------------------------------------

Task<bool> AWGTransport::rebuild(std::string freshConfig, uint64_t epoch) {
  return rebuildOf(shared_from_this(), std::move(freshConfig), epoch);
}

Task<bool> AWGTransport::rebuildOf(std::shared_ptr<AWGTransport> t, std::string fresh, uint64_t epoch) {
  // 1. The configuration: fresh bytes when they parse, else a parked one
  // that meanwhile shook hands, else the last known good one.
  std::optional<AWGConfig> cfg;
  std::optional<configyaml::ConfigNode> freshMap;
  if (!fresh.empty()) {
    auto node = configyaml::ParseConfigYAML(fresh);
    Error why;
    if (!node || !node->isMap()) {
      why = node ? Error::make("not a map") : node.error();
    } else if (auto parsed = parseAWGConfig(*node); parsed) {
      cfg = std::move(*parsed);
      freshMap = *node;
    } else {
      why = parsed.error();
    }
    if (!cfg) t->log("[reconnect] fresh awg config rejected (" + awgMaskErr(why).text() + ") → re-dialing the SAME config");
  }
  if (!cfg) {
    bool adopt = false;
    {
      std::shared_lock lk(t->mu_);
      adopt = t->pendingCfg_.has_value() && t->closer_ && t->closer_->device() &&
              t->closer_->device()->lastHandshake().has_value();
    }
    if (adopt) {
      std::unique_lock lk(t->mu_);
      if (t->pendingCfg_) {
        t->rebuildCfg_ = std::move(*t->pendingCfg_);
        t->pendingCfg_.reset();
      }
      lk.unlock();
      t->log("[reconnect] awg: the previously-parked fresh config DID handshake after all — adopting it as the "
             "last-known-good");
    }
    configyaml::ConfigNode lkg;
    {
      std::shared_lock lk(t->mu_);
      lkg = t->rebuildCfg_;
    }
    auto parsed = parseAWGConfig(lkg);
    if (!parsed) co_return false;
    cfg = std::move(*parsed);
  }

  // 2. A name that resolved before may fall back to its last address.
  std::string fallback;
  {
    std::shared_lock lk(t->mu_);
    auto hp = cfg->peers.empty() ? std::nullopt : std::optional(splitHostPort(cfg->peers[0].endpoint));
    if (hp && *hp && !awgParseIP((*hp)->first) && (*hp)->first == t->resolvedFromHost_)
      fallback = t->resolvedEndpoint_;
  }

  // 3. The device.
  auto built = co_await buildAWGDevice({}, *cfg, t->host_->flows(), fallback, t->deps_.build);
  if (!built) {
    t->log("[reconnect] in-core re-dial FAILED (awg): " + awgMaskErr(built.error()).text());
    co_return false;
  }
  auto closer = std::make_shared<AWGCloser>(built->device);

  // 4. Swap it in while the epoch is current.
  AWGCloserPtr old;
  bool retainedReplaced = false;
  {
    std::unique_lock lk(t->mu_);
    if (epoch != currentConnEpoch()) {
      lk.unlock();
      closeInstanceInBackground(closer);
      t->log("[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)");
      co_return false;
    }
    old = std::exchange(t->closer_, closer);
    t->cfg_ = *cfg;
    t->uplink_ = built->uplink;
    t->pendingCfg_.reset();
    if (!built->resolvedHost.empty()) {
      t->resolvedFromHost_ = built->resolvedHost;
      t->resolvedEndpoint_ = built->resolvedEndpoint;
    }
    t->host_->setStack(built->device->stack());
    retainedReplaced = replaceRetainedIf(old.get(), closer);
  }

  // 5. The session ended while the device was building.
  if (!retainedInstance()) {
    closeInstanceInBackground(closer);
    t->log("[reconnect] awg re-dial ABORTED: the session was closed while the device was building — the fresh device "
           "and its network stack were closed instead of being left running untracked");
    co_return false;
  }

  // 6. Traffic moves over; the old device goes.
  t->host_->resetBucket();
  t->lastErrLog_.store(0);
  if (retainedReplaced && old) closeInstanceInBackground(old);
  Duration settle = awgRebuildSettleFor(*cfg);
  (void)co_await t->kickHandshake();
  bool shook = co_await t->waitHandshake(settle);

  auto stillOurs = [&] {
    std::shared_lock lk(t->mu_);
    return t->closer_ == closer && epoch == currentConnEpoch();
  };
  if (shook) {
    if (freshMap && stillOurs()) {
      std::unique_lock lk(t->mu_);
      t->rebuildCfg_ = *freshMap;
      t->pendingCfg_.reset();
    }
    t->logRouteSelection(*built);
    co_return true;
  }
  t->log("[reconnect] awg device rebuilt but the peer has NOT completed a handshake within " + formatDuration(settle) +
         " — reporting the re-dial as failed so the supervisor escalates instead of trusting a dead device");
  if (freshMap && stillOurs()) {
    std::unique_lock lk(t->mu_);
    t->pendingCfg_ = *freshMap;
  }
  co_return false;
}

}  // namespace lumarin::config
