#include "lumarin/config/awg/awg_device.h"

#include <map>

#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "lumarin/config/awg/awg_handshake.h"
#include "lumarin/config/awg/awg_uapi_text.h"
#include "lumarin/config/awg/awg_validate.h"
#include "lumarin/config/reconnect/doh_resolve.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::config {

namespace {

namespace ns = awg::netstack;

std::function<void(const std::string&)> logOf(const AWGBuildDeps& deps) {
  if (deps.log) return deps.log;
  return [](const std::string& line) { appendRouteLog(line); };
}

struct ResolvedMemory {
  std::mutex mu;
  std::map<std::string, std::string> byHost;
};
ResolvedMemory& resolvedMemory() { return Runtime::get().service<ResolvedMemory>(); }

bool isLiteralWithPort(const std::string& hostport) {
  auto hp = splitHostPort(hostport);
  return hp && awgParseIP(hp->first).has_value() && !hp->second.empty();
}

}  // namespace

ns::BufferBounds awgBufferBounds(int64_t flows) {
  size_t size = flows > kAWGManyFlows ? kAWGBufferMany : kAWGBufferFew;
  return ns::BufferBounds{kAWGBufferMin, size, size};
}

// ---- AWGDevice ------------------------------------------------------------------

Result<std::shared_ptr<AWGDevice>> AWGDevice::create(Options o) {
  std::shared_ptr<AWGDevice> d(new AWGDevice());
  for (const std::string& a : o.addresses) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(a, ec);
    if (!ec) d->locals_.push_back(ip);
  }
  ns::Options so;
  so.addresses = o.addresses;
  so.dnsServers = o.dns;
  so.mtu = o.mtu;
  so.tcpBuffers = o.buffers;
  so.queueDepth = kAWGQueueDepth;
  auto stack = ns::Netstack::create(std::move(so));
  if (!stack) return fail(errorf("create awg netstack: %w", stack.error()));
  d->stack_ = std::move(*stack);

  awg::DeviceOptions dopts;
  dopts.clock = o.clock;
  dopts.logger = o.logger;
  dopts.mtu = o.mtu;
  std::weak_ptr<ns::Netstack> weakStack = d->stack_;
  dopts.inbound = [weakStack](std::span<const uint8_t> p) {
    if (auto s = weakStack.lock()) s->input(p);
  };
  d->dev_ = std::make_shared<awg::Device>(std::move(dopts));
  std::weak_ptr<awg::Device> weakDev = d->dev_;
  d->stack_->setOutput([weakDev](std::span<const uint8_t> p) {
    if (auto dev = weakDev.lock()) dev->sendPacket(p);
  });
  d->opts_ = std::move(o);
  return d;
}

AWGDevice::~AWGDevice() {
  // A device dropped without close(): stop it where we are (the loop owns
  // its socket); the stack goes with its last reference.
  if (!closed()) {
    if (stack_) stack_->close();
    if (dev_) dev_->closeNow();
  }
}

Error AWGDevice::ipcSet(std::string_view uapi) { return dev_->ipcSet(uapi); }
std::string AWGDevice::ipcGet() const { return dev_->ipcGet(); }
Error AWGDevice::up() { return dev_->up(); }
awg::DeviceStats AWGDevice::stats() const { return dev_->stats(); }

std::optional<WallTime> AWGDevice::lastHandshake() const {
  if (closed()) return std::nullopt;
  return awgLastHandshakeFromGet(dev_->ipcGet());
}

bool AWGDevice::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Task<void> AWGDevice::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    closed_ = true;
  }
  stack_->close();
  co_await dev_->close();
}

// ---- AWGCloser --------------------------------------------------------------------

Task<void> AWGCloser::close() {
  {
    std::lock_guard lk(mu_);
    if (done_) co_return;
    done_ = true;
  }
  if (release_)
    co_await release_();
  else if (device_)
    co_await device_->close();
}

bool AWGCloser::closed() const {
  std::lock_guard lk(mu_);
  return done_;
}

// ---- resolution ---------------------------------------------------------------------

void awgRememberResolved(const std::string& host, const std::string& endpoint) {
  ResolvedMemory& m = resolvedMemory();
  std::lock_guard lk(m.mu);
  m.byHost[host] = endpoint;
}

std::string awgLastResolvedFor(const std::string& endpoint) {
  auto hp = splitHostPort(endpoint);
  if (!hp || awgParseIP(hp->first)) return {};
  ResolvedMemory& m = resolvedMemory();
  std::lock_guard lk(m.mu);
  auto it = m.byHost.find(hp->first);
  return it == m.byHost.end() ? std::string() : it->second;
}

Task<Result<std::string>> awgResolveEndpoint(Context ctx, std::string endpoint, std::string fallback,
                                             const AWGBuildDeps& deps) {
  auto hp = splitHostPort(endpoint);
  if (!hp || awgParseIP(hp->first)) co_return std::string();
  std::string answer;
  if (deps.resolve)
    answer = co_await deps.resolve(ctx, hp->first);
  else
    answer = co_await resolveServerDomainIfNeeded(ctx, hp->first);
  if (!answer.empty()) co_return joinHostPort(answer, hp->second);
  if (isLiteralWithPort(fallback)) {
    auto fb = splitHostPort(fallback);
    std::string used = joinHostPort(fb->first, hp->second);
    logOf(deps)("[awg] peer endpoint re-resolve failed — reusing the last-known IP " + used);
    co_return used;
  }
  co_return fail(errorf("awg: cannot resolve peer endpoint %q (the AmneziaWG bind accepts only IP literals)", endpoint));
}

// ---- build --------------------------------------------------------------------------

Task<Result<AWGBuild>> buildAWGDevice(Context ctx, AWGConfig cfg, int64_t flows, std::string fallback,
                                      AWGBuildDeps deps) {
  auto log = logOf(deps);
  std::vector<std::string> addresses;
  for (const std::string& a : cfg.address) {
    auto ip = awgParseLocalAddr(a);
    if (!ip) co_return fail(errorf("awg address %q: %w", a, ip.error()));
    addresses.push_back(ip->to_string());
  }
  std::vector<std::string> dns;
  for (const std::string& d : cfg.dns)
    if (auto ip = awgParseIP(trimSpace(d))) dns.push_back(ip->to_string());
  if (dns.empty()) dns = {"1.1.1.1", "8.8.8.8"};
  int64_t mtu = cfg.mtu <= 0 ? kAWGDefaultMTU : cfg.mtu;
  if (mtu > kAWGMaxMTU) {
    log(format("[awg] mtu=%d is more than this build's device carries in one datagram — the in-tunnel MTU is capped at "
               "%d (larger packets would be truncated by the device)",
               mtu, kAWGMaxMTU));
    mtu = kAWGMaxMTU;
  }
  for (const std::string& note : awgPathMTUNotes(cfg)) log(note);

  auto uplink = std::make_shared<AWGUplinkNote>(deps.clock);
  auto policy = std::make_shared<AWGLogPolicy>(cfg.logLeg, deps.clock);
  AWGDevice::Options o;
  o.addresses = addresses;
  o.dns = dns;
  o.mtu = int(mtu);
  o.buffers = awgBufferBounds(flows);
  o.logger = awgLoggerNoted(uplink, policy, log, deps.clock);
  o.clock = deps.clock;
  auto made = AWGDevice::create(std::move(o));
  if (!made) co_return fail(made.error());
  AWGDevicePtr dev = std::move(*made);

  const std::string endpoint = cfg.peers.empty() ? std::string() : cfg.peers[0].endpoint;
  auto resolved = co_await awgResolveEndpoint(ctx, endpoint, fallback, deps);
  if (!resolved) {
    co_await dev->close();
    co_return fail(resolved.error());
  }
  auto uapi = awgIPC(cfg, *resolved);
  if (!uapi) {
    co_await dev->close();
    co_return fail(uapi.error());
  }
  if (Error e = dev->ipcSet(*uapi)) {
    co_await dev->close();
    co_return fail(errorf("apply awg config: %w", e));
  }

  AWGExtraUAPI extra = awgExtraUAPI(cfg);
  if (std::string line = awgIgnoredUAPILine(extra.ignored); !line.empty()) log(line);
  if (!trimSpace(extra.text).empty()) {
    if (Error e = dev->ipcSet(extra.text))
      log("[awg] passthrough `uapi` REJECTED by the core (" + e.text() +
          ") — the tunnel is up WITHOUT those keys; check the parameter name against this client's amneziawg version");
    else
      log(format("[awg] passthrough `uapi`: %d key(s) applied verbatim", awgExtraUAPICount(extra.text)));
  }

  if (Error e = dev->up()) {
    co_await dev->close();
    co_return fail(errorf("start awg device: %w", e));
  }

  AWGBuild b;
  b.device = dev;
  b.summary = awgSummarize(cfg);
  b.uplink = uplink;
  b.firstHop = resolved->empty() ? endpoint : *resolved;
  if (!resolved->empty()) {
    b.resolvedHost = splitHostPort(endpoint)->first;
    b.resolvedEndpoint = *resolved;
    if (isLiteralWithPort(*resolved)) awgRememberResolved(b.resolvedHost, *resolved);
  }
  co_return b;
}

std::vector<std::string> awgRouteSelectionBlock(const AWGBuild& b) {
  std::string connected = "✓ Connected via: AmneziaWG " + b.summary.version;
  if (!b.firstHop.empty()) connected += " → " + b.firstHop;
  if (!b.resolvedHost.empty()) connected += "  (resolved from " + b.resolvedHost + ")";
  int64_t mtu = b.summary.mtu <= 0 ? kAWGDefaultMTU : b.summary.mtu;
  connected += format("  [peer]  (%s, mtu %d)", b.summary.features(), mtu);
  std::string rule;
  for (int i = 0; i < 31; ++i) rule += "━";
  return {"━━━━━ VPN route selection ━━━━━", connected,
          "  reason: single configured route (no alternatives offered — this core dials exactly one peer)", rule};
}

}  // namespace lumarin::config
