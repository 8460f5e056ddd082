#include "lumarin/config/xray/xray_transport.h"

#include "base/async.h"
#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "base/strconv.h"
#include "engines/xray/context_slots.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/xray/normalize.h"
#include "lumarin/config/xray/xray_packet_conn.h"
#include "lumarin/config/xray/xray_stream_conn.h"
#include "lumarin/config/xray/xray_udp.h"

namespace lumarin::config {

namespace {

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Task<Result<StreamConnPtr>> closedDial() { co_return fail(Error::make("xray: transport closed")); }
Task<Result<PacketConnPtr>> closedListen() { co_return fail(Error::make("xray: transport closed")); }

// host:port with a port of 1..65535 and a host, or nothing.
std::optional<HostPort> dialTarget(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp || hp->first.empty() || hp->second.empty()) return std::nullopt;
  if (hp->second.find_first_not_of("0123456789") != std::string::npos || hp->second.size() > 5) return std::nullopt;
  auto port = parseUint(hp->second, 10, 32);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return HostPort{hp->first, uint16_t(*port)};
}

}  // namespace

std::shared_ptr<XrayTransport> XrayTransport::create(Init init) {
  auto t = std::shared_ptr<XrayTransport>(new XrayTransport(std::move(init)));
  // Connections may outlive the transport: their errors reach it only while
  // it exists.
  std::weak_ptr<XrayTransport> weak = t;
  t->host_ = std::make_shared<XrayFlowHost>([weak](const Error& e) {
    if (auto live = weak.lock()) live->noteOutboundError(e);
  });
  return t;
}

XrayTransport::XrayTransport(Init init)
    : deps_(std::move(init.deps)), policy_(init.policy), json_(std::move(init.json)), extras_(std::move(init.extras)) {}

XrayTransport::~XrayTransport() { host_->tasks().cancel(); }

Task<void> XrayTransport::shutdown() { co_await host_->tasks().shutdown(); }

void XrayTransport::adopt(const XrayBuild& b) {
  std::string never = b.core && b.core->instance() ? xrayUDPNeverCarried(b.core->instance()->config()) : "";
  std::unique_lock lk(mu_);
  core_ = b.core;
  instCtx_ = b.ctx;
  dispatcher_ = b.dispatcher;
  hasDirect_ = b.hasDirect;
  muxed_ = b.muxed;
  shared_ = b.shared;
  shapes_ = b.shapes;
  firstHop_ = b.firstHop;
  udpNever_ = never;
}

XrayCorePtr XrayTransport::core() const {
  std::shared_lock lk(mu_);
  return core_;
}
std::string XrayTransport::currentConfig() const {
  std::shared_lock lk(mu_);
  return json_;
}
XrayTLSExtras XrayTransport::currentExtras() const {
  std::shared_lock lk(mu_);
  return extras_;
}
bool XrayTransport::hasDirect() const {
  std::shared_lock lk(mu_);
  return hasDirect_;
}
bool XrayTransport::isMuxed() const {
  std::shared_lock lk(mu_);
  return muxed_;
}
bool XrayTransport::isShared() const {
  std::shared_lock lk(mu_);
  return shared_;
}
bool XrayTransport::hasParked() const {
  std::shared_lock lk(mu_);
  return parked_.has_value();
}
std::string XrayTransport::firstHop() const {
  std::shared_lock lk(mu_);
  return firstHop_;
}
std::string XrayTransport::udpNeverCarried() const {
  std::shared_lock lk(mu_);
  return udpNever_;
}

std::pair<std::shared_ptr<xray::Instance>, bool> XrayTransport::snap() const {
  std::shared_lock lk(mu_);
  auto inst = core_ ? core_->instance() : nullptr;
  return {inst, inst && inst->running()};
}

// Without legs of the AmneziaWG kind no leg can veto a failed probe.
bool XrayTransport::livenessVeto() { return false; }

void XrayTransport::noteOutboundError(const Error& e) {
  int64_t now = unixSeconds(Runtime::get().clock().wallNow());
  int64_t last = lastErrLog_.load();
  const int64_t every = std::chrono::duration_cast<std::chrono::seconds>(kXrayOutboundErrorEvery).count();
  if (last != 0 && now - last < every) return;
  if (!lastErrLog_.compare_exchange_strong(last, now)) return;
  routeLogf("[xray] outbound error: %v", e);
}

// ---- dial ------------------------------------------------------------------------------

Task<Result<StreamConnPtr>> XrayTransport::dialStream(Context ctx, std::string address) {
  return dialAs(shared_from_this(), std::move(ctx), std::move(address), {}, false);
}

Task<Result<StreamConnPtr>> XrayTransport::dialStreamNoSpread(Context ctx, std::string address) {
  return dialAs(shared_from_this(), std::move(ctx), std::move(address), {}, true);
}

Task<Result<StreamConnPtr>> XrayTransport::dialForced(Context ctx, std::string address, std::string tag) {
  return dialAs(shared_from_this(), std::move(ctx), std::move(address), std::move(tag), false);
}

StreamDialFn XrayTransport::directDialFn() const {
  {
    std::shared_lock lk(mu_);
    if (!dispatcher_ || !hasDirect_) return nullptr;
  }
  std::weak_ptr<const XrayTransport> cweak = weak_from_this();
  return [cweak](Context ctx, std::string address) -> Task<Result<StreamConnPtr>> {
    auto t = std::const_pointer_cast<XrayTransport>(cweak.lock());
    if (!t) return closedDial();
    return dialAs(t, std::move(ctx), std::move(address), "direct", false);
  };
}

Task<Result<StreamConnPtr>> XrayTransport::dialAs(std::shared_ptr<XrayTransport> t, Context ctx, std::string address,
                                                  std::string forcedTag, bool noSpread) {
  if (!t) co_return fail(Error::make("xray: transport closed"));
  // 1. The request.
  if (Error e = ctx.err()) co_return fail(e);
  std::optional<HostPort> dest = dialTarget(address);
  if (!dest) co_return fail(errorf("xray: invalid address %q", address));

  // 3. The instance as it is now.
  Context instCtx;
  std::shared_ptr<xray::Dispatcher> dispatcher;
  XrayCorePtr core;
  bool muxed = false, shared = false;
  {
    std::shared_lock lk(t->mu_);
    instCtx = t->instCtx_;
    dispatcher = t->dispatcher_;
    core = t->core_;
    muxed = t->muxed_;
    shared = t->shared_;
    if (!forcedTag.empty()) {
      auto it = t->shapes_.find(forcedTag);
      XrayShape s = it == t->shapes_.end() ? XrayShape{} : it->second;
      muxed = s.muxed;
      shared = s.shared;
    }
  }
  if (!dispatcher || !core || core->instance()->closed()) co_return fail(Error::make("xray: transport closed"));

  // 4-6. The flow's context: a child of the instance's, with the buffer
  // policy, the caller's marks, the tracker and a forced outbound.
  auto [fctx, cancel] = withCancel(instCtx);
  Context flowCtx = fctx.withValue(xray::kBufferPolicy, xray::BufferPolicy{kXrayFlowBuffer});
  if (const bool* probe = ctx.value(kLivenessProbeMark); probe && *probe)
    flowCtx = flowCtx.withValue(xray::kLivenessProbe, true);
  if (const bool* silent = ctx.value(xray::kClientSilent); silent && *silent)
    flowCtx = flowCtx.withValue(xray::kClientSilent, true);
  auto tracker = std::make_shared<XrayErrTracker>(t->host_, dest->str(), noSpread, forcedTag);
  flowCtx = flowCtx.withValue(xray::kOutboundErrorSink, std::shared_ptr<xray::OutboundErrorSink>(tracker));
  if (!forcedTag.empty()) flowCtx = flowCtx.withValue(xray::kForcedOutboundTag, forcedTag);

  // 8. The dispatch.
  auto d = dispatcher->dispatch(flowCtx, {xray::Network::Tcp, *dest});
  if (!d) {
    cancel();
    co_return fail(errorf("xray dispatch: %w", d.error()));
  }
  XrayStreamFlags flags{muxed, shared || muxed, noSpread};
  co_return StreamConnPtr(std::make_unique<XrayStreamConn>(std::move(d->link), flowCtx, cancel, tracker, *dest, core,
                                                           t->host_, flags));
}

// ---- packets -------------------------------------------------------------------------------

Task<Result<PacketConnPtr>> XrayTransport::listenPacket(Context ctx) {
  return listenOf(shared_from_this(), std::move(ctx), {});
}

Task<Result<PacketConnPtr>> XrayTransport::listenAs(Context ctx, std::string tag) {
  return listenOf(shared_from_this(), std::move(ctx), std::move(tag));
}

Task<Result<PacketConnPtr>> XrayTransport::listenOf(std::shared_ptr<XrayTransport> t, Context, std::string tag) {
  if (!t) co_return fail(Error::make("xray: transport closed"));
  Context instCtx;
  std::shared_ptr<xray::Dispatcher> dispatcher;
  XrayCorePtr core;
  {
    std::shared_lock lk(t->mu_);
    instCtx = t->instCtx_;
    dispatcher = t->dispatcher_;
    core = t->core_;
  }
  if (!dispatcher || !core || core->instance()->closed()) co_return fail(Error::make("xray: transport closed"));
  auto [fctx, cancel] = withCancel(instCtx);
  Context flowCtx = fctx;
  if (!tag.empty()) flowCtx = flowCtx.withValue(xray::kForcedOutboundTag, tag);
  co_return XrayPacketConn::open(dispatcher, flowCtx, cancel, t->host_);
}

TransportPairPtr XrayTransport::pair(const std::string& firstHop) {
  std::weak_ptr<XrayTransport> weak = weak_from_this();
  ConnectionProviderInfo info{ConnType::Tunneled, firstHop};
  auto sd = std::make_shared<StreamDialer>();
  sd->info = info;
  sd->dial = [weak](Context ctx, std::string address) -> Task<Result<StreamConnPtr>> {
    return dialAs(weak.lock(), std::move(ctx), std::move(address), {}, false);
  };
  auto pl = std::make_shared<PacketListener>();
  pl->info = info;
  pl->listenPacket = [weak](Context ctx) -> Task<Result<PacketConnPtr>> {
    auto t = weak.lock();
    if (!t) return closedListen();
    return listenOf(t, std::move(ctx), {});
  };
  pl->knownUDPFailure = [weak]() -> std::string {
    auto t = weak.lock();
    return t ? t->udpNeverCarried() : std::string();
  };
  pl->owner = shared_from_this();
  return std::make_shared<TransportPair>(TransportPair{std::move(sd), std::move(pl)});
}

// ---- rebuild ---------------------------------------------------------------------------------

Task<bool> XrayTransport::probe() {
  std::weak_ptr<XrayTransport> weak = weak_from_this();
  StreamDialFn dial = [weak](Context ctx, std::string address) -> Task<Result<StreamConnPtr>> {
    return dialAs(weak.lock(), std::move(ctx), std::move(address), {}, true);
  };
  co_return co_await probeLiveness(std::move(dial));
}

void XrayTransport::reassertGlobals(const XrayCorePtr& core) {
  std::lock_guard g(xrayGlobalsLock());
  bool ours = false;
  {
    std::shared_lock lk(mu_);
    ours = core_ == core;
  }
  if (ours && liveTransport().get() == this && core && core->instance()) {
    xrayAdoptGlobalsLocked(core->instance());
    xrayApplyExtrasLocked(currentExtras());
    return;
  }
  xrayRestoreLiveLocked();
}

Task<bool> XrayTransport::rebuild(std::string freshConfig, uint64_t epoch) {
  return rebuildOf(shared_from_this(), std::move(freshConfig), epoch);
}

Task<bool> XrayTransport::rebuildOf(std::shared_ptr<XrayTransport> t, std::string fresh, uint64_t epoch) {
  // 1. A parked configuration whose instance runs and answers is adopted.
  if (fresh.empty()) {
    bool parkedRuns = false;
    {
      std::shared_lock lk(t->mu_);
      parkedRuns = t->parked_ && t->parked_->core == t->core_;
    }
    if (parkedRuns && co_await t->probe()) {
      std::unique_lock lk(t->mu_);
      if (t->parked_ && t->parked_->core == t->core_) {
        t->json_ = t->parked_->json;
        t->extras_ = t->parked_->extras;
        t->parked_.reset();
        lk.unlock();
        appendRouteLog(
            "[reconnect] xray: the parked fresh config IS the running instance AND that instance answers a liveness "
            "probe — adopting it as the last-known-good instead of reverting to the exit that was already declared "
            "dead");
        co_return true;
      }
    }
  }

  // 2. The bytes to build.
  std::string bytes;
  XrayTLSExtras extras;
  {
    std::shared_lock lk(t->mu_);
    bytes = t->json_;
    extras = t->extras_;
  }
  std::vector<std::string> freshNotes;
  if (!fresh.empty()) {
    XrayNormalized n = xrayNormalizeJSONWith(fresh, XrayLegSiblings{});
    if (n.err) {
      appendRouteLog("[reconnect] in-core re-dial FAILED (xray): " + errorf("invalid xray config: %w", n.err).text());
      co_return false;
    }
    bytes = n.json;
    for (const auto& note : n.notes)
      if (xrayNoteForRouteLog(note)) freshNotes.push_back(note);
  }

  // 4. The build.
  auto built = co_await buildXrayInstance({}, bytes, extras, t->deps_);
  if (!built) {
    appendRouteLog("[reconnect] in-core re-dial FAILED (xray): " + built.error().text());
    co_return false;
  }
  for (const auto& note : freshNotes) appendRouteLog("[xray] config normalized: " + note);
  for (const auto& note : built->notes) appendRouteLog("[xray] " + note);
  XrayCorePtr fresh_core = built->core;

  // 5. Swapped in while the epoch is current.
  XrayCorePtr old;
  bool replacedRetained = false;
  {
    std::unique_lock lk(t->mu_);
    if (epoch != currentConnEpoch()) {
      lk.unlock();
      closeInstanceInBackground(fresh_core);
      xrayRestoreLive();
      appendRouteLog("[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)");
      co_return false;
    }
    if (t->core_ && t->core_->drainsEpoch() != 0 && t->core_->drainsEpoch() != epoch) {
      lk.unlock();
      closeInstanceInBackground(fresh_core);
      xrayRestoreLive();
      appendRouteLog("[reconnect] xray re-dial ABORTED: the session this tunnel served is over (no re-dial after disconnect)");
      co_return false;
    }
    old = t->core_;
    lk.unlock();
    t->adopt(*built);
    fresh_core->bindDrains(epoch);
    if (old) old->bindDrains(epoch);
    replacedRetained = replaceRetainedIf(old.get(), fresh_core);
  }

  // 6. The session may have ended meanwhile.
  if (!retainedInstance()) {
    closeInstanceInBackground(fresh_core);
    appendRouteLog(
        "[reconnect] xray re-dial ABORTED: the session was closed while the instance was building — the fresh instance "
        "was closed instead of being left running untracked");
    co_return false;
  }
  t->lastErrLog_.store(0);
  if (replacedRetained && old) closeInstanceInBackground(old);
  t->reassertGlobals(fresh_core);
  if (epoch != currentConnEpoch()) co_return false;

  if (co_await t->probe()) {
    std::unique_lock lk(t->mu_);
    if (t->core_ == fresh_core) {
      t->json_ = bytes;
      t->extras_ = extras;
      t->parked_.reset();
    }
    co_return true;
  }
  appendRouteLog(
      "[reconnect] xray instance rebuilt but the fresh exit did NOT answer a liveness probe — reporting the re-dial as "
      "failed so the supervisor escalates instead of trusting a dead instance");
  {
    std::unique_lock lk(t->mu_);
    if (t->core_ == fresh_core) t->parked_ = Parked{bytes, extras, fresh_core};
  }
  co_return false;
}

}  // namespace lumarin::config
