/*
 * Builds and tears down the tunnel between the TUN device and the proxy client over the
 * process-wide lwIP stack. newTunnel starts the client session, waits for any earlier stack to
 * finish closing, then holds the build lock while it registers the output function, creates the
 * stack, the UDP toggle and relay, the optional split session and the TCP and UDP handlers. Any
 * failure puts back the previous output registration and writer and ends the session. Each
 * tunnel's background work runs in one TaskGroup, which Disconnect and discard cancel. EngineState
 * is shared per runtime and holds the traffic counters, current writer, mutexes and the
 * stack-closing flag that connect builds to teardowns.
 */
#include <condition_variable>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.h"
#include "base/heap_trim.h"
#include "base/log.h"
#include "base/route_log.h"
#include "lumarin/config/reconnect/reconnect_state.h"
#include "lumarin/methods.h"
#include "lumarin/tun2socks/fault_log.h"
#include "lumarin/tun2socks/ipv6_refusal.h"
#include "lumarin/tun2socks/tcp_relay.h"
#include "lumarin/tun2socks/tunnel_engine.h"
#include "lumarin/tun2socks/udp_dns_probe.h"

namespace lumarin::tun2socks {

using platerrors::makePlatformError;
using platerrors::NewPlatformError;
using platerrors::PlatformErrorPtr;
using platerrors::ToPlatformError;

namespace {

// One holder per runtime through Runtime::service, so every tunnel built in the process sees the
// same EngineState, which outlives each tunnel.
struct EngineHolder {
  std::shared_ptr<EngineState> state = std::make_shared<EngineState>();
};

// One fault log for both UpdateUDPSupport paths, created on first use and never destroyed.
FaultLog& updateUDPFaults() {
  static FaultLog* f = new FaultLog();
  return *f;
}

// Raw tick count of the runtime clock; refuseIPv6Packet compares it with kIPv6LogPeriod.count(),
// so both must use the clock's tick unit.
int64_t monoNs() { return Runtime::get().clock().now().time_since_epoch().count(); }

// The resolver the UDP check probes when deps give no udpCheckResolver.
const HostPort kDefaultUDPCheckResolver{"1.1.1.1", 53};

// With no classifier nothing is direct, so every packet is counted as tunnel traffic; toDevice is
// true for packets going out to the TUN and false for packets coming in from it.
bool isDirect(DirectPacketClassifier classify, std::span<const uint8_t> packet, bool toDevice) {
  return classify != nullptr && classify(packet, toDevice);
}

// A hook in deps replaces the default route-log line.
void recordUDPVerdict(const TunnelDeps& deps, const Error& err) {
  if (deps.recordUDPVerdict) return deps.recordUDPVerdict(err);
  routeLogf(
      "[udp] the connect-time UDP probe finished after CONNECTED and FAILED (%v) — new UDP flows now use the "
      "DNS-over-TCP fallback (QUIC/HTTP3, calls and games off until the next connect or network change)",
      err);
}

// As with the UDP verdict, a deps hook replaces the default route-log line.
void recordIPv6Refusal(const TunnelDeps& deps, const std::string& note, uint64_t total) {
  if (deps.recordIPv6Refusal) return deps.recordIPv6Refusal(note, total);
  routeLogf(
      "[ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel): %s, %d refused in this "
      "tunnel process",
      note, total);
}

// The deferred UDP verdict of the connect-time check, applied to a tunnel's
// toggle.
void applyDeferredVerdict(const TunnelDeps& deps, const std::weak_ptr<ToggleUDPHandler>& weak, const Error& verdict) {
  // A verdict that arrives after the toggle is gone is dropped.
  auto toggle = weak.lock();
  if (!toggle) return;
  if (verdict) {
    // UseFallback is set before the hold is released, so whatever the release lets through already
    // sees the fallback choice.
    toggle->UseFallback.store(true);
    toggle->releaseDNSHold();
    log::warn("deferred UDP verdict: unsupported - new UDP flows use the DNS fallback", {{"err", verdict}});
    recordUDPVerdict(deps, verdict);
    return;
  }
  toggle->releaseDNSHold();
  log::info("deferred UDP verdict: supported - DNS back on the UDP path");
}

// A tunnel that is already gone reports UDP as unsupported.
Task<bool> reprobeTunnel(std::weak_ptr<LumarinTunnel> weak) {
  auto t = weak.lock();
  if (!t) co_return false;
  co_return co_await t->updateUDPSupport();
}

// Ends the client's session started by a build that then failed.
void endFailedBuildSession(const ClientPtr& client) {
  // Only logged: the build error stays the one returned to the caller.
  if (PlatformErrorPtr pe = client->endSession())
    log::error("failed to end backend Client session", {{"err", pe->text()}});
}

}  // namespace

std::shared_ptr<EngineState> engineState() { return Runtime::get().service<EngineHolder>().state; }

// ---- Building --------------------------------------------------------------

Task<Result<std::shared_ptr<LumarinTunnel>>> newTunnel(TunnelDeps deps, ClientPtr client, bool isUDPEnabled,
                                                       TunWriterPtr writer) {
  // Traffic accounting begins and activity is published even when a check below fails.
  std::shared_ptr<EngineState> engine = engineState();
  engine->traffic.begin();
  if (deps.publishActivity) deps.publishActivity([engine] { return engine->traffic.total(); });
  ClearStaleReconnectState();

  // Checked before startSession, so this failure has no session to end.
  if (!writer) co_return fail(Error::make("must provide a TUN writer"));
  // From here on every failing return must end the session, through endFailedBuildSession or
  // failed.
  if (PlatformErrorPtr pe = client->startSession())
    co_return fail(errorf("failed to start backend Client session: %w", platerrors::platformErrorAsError(pe)));
  NoteTunnelStart();

  // The stack is process-wide: never build over one that is still closing.
  for (int i = 0; i < kPreviousStackPolls && engine->previousStackClosing.load(); ++i)
    co_await sleepFor(kPreviousStackPoll);
  // The flag is still set after the last poll: the build gives up instead of waiting longer.
  if (engine->previousStackClosing.load()) {
    log::error("previous lwIP stack is still closing after 15s; refusing to build an overlapping stack");
    endFailedBuildSession(client);
    co_return fail(platerrors::platformErrorAsError(
        NewPlatformError(platerrors::InternalError, "previous tunnel is still shutting down; please try again")));
  }

  // Every task of this tunnel belongs to this group.
  auto tasks = std::make_shared<TaskGroup>("tunnel");

  // Nothing below suspends: the build lock is an ordinary mutex.
  std::unique_lock lk(engine->buildMu);
  // Saved so that failed can put back the chain that was live before this build.
  stack::OutputFn previousOutput = stack::currentOutputFn();
  TunWriterPtr previousWriter = engine->currentWriter;
  std::shared_ptr<stack::LWIPStack> created;
  // Runs while buildMu is still held; it undoes the steps in reverse: the new stack, this tunnel's
  // tasks, the output registration, the writer, then the session.
  auto failed = [&](Error e) -> Result<std::shared_ptr<LumarinTunnel>> {
    // A stack made for this build would otherwise live on, unowned.
    if (created) created->close();
    tasks->cancel();
    stack::registerOutputFn(previousOutput);
    engine->currentWriter = previousWriter;
    log::warn("T2SGUARD newTunnel did not complete - restored the previous chain's output registration");
    endFailedBuildSession(client);
    return fail(std::move(e));
  };

  try {
    DirectPacketClassifier classify = deps.classifyDirectPacket;
    // Packets to the device go through writeMu, which refuseIPv6Packet also takes, so replies
    // never interleave with stack output; download bytes are counted whether or not the write
    // succeeded.
    stack::registerOutputFn([writer, engine, classify](std::span<const uint8_t> packet) -> Result<size_t> {
      Result<size_t> r;
      {
        std::lock_guard wl(engine->writeMu);
        r = writer->Write(packet);
      }
      if (!isDirect(classify, packet, true)) engine->traffic.addDown(packet.size());
      return r;
    });

    // The output function is registered before the stack exists, so the stack can emit packets at
    // once.
    auto lwip = stack::newLWIPStack();
    if (!lwip) co_return failed(lwip.error());
    created = *lwip;
    stack::setLargeSegments(writer->largeSegments());
    // Flows come and go in bursts; what they freed goes back to the system
    // while the tunnel runs instead of staying with the allocator.
    HeapTrimPolicy trim;
    // The trimmer is a member of the tunnel's group and ends with it.
    tasks->spawn(trimHeapPeriodically(trim), "the heap trimmer");

    std::shared_ptr<SplitSession> split;
    // The split session is optional; if it is requested and fails, the whole build fails.
    if (deps.splitSessions) {
      auto s = deps.splitSessions(deps.splitDirectPaths ? deps.splitDirectPaths() : newSplitDirectPaths(), tasks);
      if (!s) co_return failed(s.error());
      split = std::move(*s);
    }

    auto relayed = std::make_shared<UDPRelayHandler>(client->packetListener, tasks, UDPRelayHandler::kDefaultTimeout);
    // With UDP disabled the toggle starts in fallback mode and no DNS hold is set.
    auto toggle = ToggleUDPHandler::create(relayed, !isUDPEnabled, tasks);
    if (isUDPEnabled) {
      // DNS stays held for up to kDNSHold until the deferred verdict arrives.
      toggle->holdDNS(kDNSHold);
      std::weak_ptr<ToggleUDPHandler> weak = toggle;
      bool attached = false;
      // The callback holds only a weak toggle; attached tells whether a verdict will ever arrive.
      if (deps.attachDeferredUDPVerdict)
        attached = deps.attachDeferredUDPVerdict(
            client->packetListener, [deps, weak](Error verdict) { applyDeferredVerdict(deps, weak, verdict); });
      // Without a verdict source nothing is pending.
      if (!attached) toggle->releaseDNSHold();
    }

    // The tunnel exists before the handlers are registered, so the route sink can refer to it
    // weakly.
    auto tunnel = std::make_shared<LumarinTunnel>(engine, deps, tasks, writer, *lwip, toggle, client, split);
    std::weak_ptr<ToggleUDPHandler> weakToggle = toggle;
    std::weak_ptr<LumarinTunnel> weakTunnel = tunnel;
    // The sink holds both the toggle and the tunnel weakly, so it does not keep a stopped tunnel
    // alive; a verdict may trigger a re-probe through reprobeTunnel.
    if (deps.registerUDPRouteSink)
      deps.registerUDPRouteSink([weakToggle, weakTunnel](const std::string& reason) {
        auto t = weakToggle.lock();
        if (!t) return;
        t->routeUDPVerdict(reason, [weakTunnel] { return reprobeTunnel(weakTunnel); });
      });

    // With a split session, TCP dials go through its dialer, which wraps the client's.
    StreamDialerPtr dialer = split ? split->streamDialer(client->streamDialer) : client->streamDialer;
    stack::registerTCPConnHandler(std::make_shared<TCPHandler>(dialer, tasks, deps.relayCopyBuffers));
    std::shared_ptr<stack::UDPConnHandler> udp = toggle;
    if (split)
      udp = split->udpHandler(toggle, client->packetListener, [weakToggle] {
        auto t = weakToggle.lock();
        return t && !t->UseFallback.load();
      });
    stack::registerUDPConnHandler(udp);

    // Set last and only on success; discard compares against it to tell whether its writer is
    // still the live one.
    engine->currentWriter = writer;
    co_return tunnel;
  } catch (const std::exception& e) {
    // Exceptions go through the same rollback as error returns.
    co_return failed(Error::make(format("panic in newTunnel: %v", e.what())));
  }
}

Task<ConnectLumarinTunnelResult> connectLumarinTunnel(TunnelDeps deps, TunWriterPtr writer, ClientPtr client,
                                                      bool isUDPEnabled) {
  // Null arguments fail before any session is started.
  if (!writer)
    co_return ConnectLumarinTunnelResult{nullptr,
                                         NewPlatformError(platerrors::InternalError, "must provide a TunWriter")};
  if (!client)
    co_return ConnectLumarinTunnelResult{nullptr,
                                         NewPlatformError(platerrors::InternalError, "must provide a client instance")};
  // Build errors are wrapped as SetupTrafficHandlerFailed, with the cause attached.
  auto r = co_await newTunnel(std::move(deps), std::move(client), isUDPEnabled, std::move(writer));
  if (!r)
    co_return ConnectLumarinTunnelResult{
        nullptr, makePlatformError(platerrors::SetupTrafficHandlerFailed, "failed to connect Lumarin to the TUN device",
                                   nlohmann::json::object(), ToPlatformError(r.error()))};
  co_return ConnectLumarinTunnelResult{*r, nullptr};
}

ConnectLumarinTunnelResult ConnectLumarinTunnel(TunnelDeps deps, TunWriterPtr writer, ClientPtr client,
                                                bool isUDPEnabled) {
  try {
    // The coroutine lambda takes its inputs as parameters, not captures, so they are copied into
    // the coroutine frame and outlive the temporary lambda while runSync blocks.
    auto r =
        runSync([](TunnelDeps d, TunWriterPtr w, ClientPtr c, bool udp) -> Task<Result<ConnectLumarinTunnelResult>> {
          co_return co_await connectLumarinTunnel(std::move(d), std::move(w), std::move(c), udp);
        }(std::move(deps), std::move(writer), std::move(client), isUDPEnabled));
    // An error from runSync is wrapped the same way as a build error.
    if (r) return std::move(*r);
    return {nullptr,
            makePlatformError(platerrors::SetupTrafficHandlerFailed, "failed to connect Lumarin to the TUN device",
                              nlohmann::json::object(), ToPlatformError(r.error()))};
  } catch (const std::exception& e) {
    // The returned message includes the fault stack.
    log::error("recovered panic in ConnectLumarinTunnel", {{"panic", e.what()}});
    return {nullptr, NewPlatformError(platerrors::InternalError,
                                      format("panic in ConnectLumarinTunnel: %v\n%s", e.what(), faultStack()))};
  }
}

// ---- The tunnel ------------------------------------------------------------

LumarinTunnel::LumarinTunnel(std::shared_ptr<EngineState> engine, TunnelDeps deps, std::shared_ptr<TaskGroup> tasks,
                             TunWriterPtr writer, std::shared_ptr<stack::LWIPStack> stack,
                             std::shared_ptr<ToggleUDPHandler> udp, ClientPtr client,
                             std::shared_ptr<SplitSession> split)
    : tunWriter(std::move(writer)),
      lwipStack(std::move(stack)),
      udpHandler(std::move(udp)),
      appleSplit(std::move(split)),
      tasks(std::move(tasks)),
      engine_(std::move(engine)),
      deps_(std::move(deps)),
      client_(std::move(client)) {}

Result<size_t> LumarinTunnel::Write(std::span<const uint8_t> packet) {
  // After Disconnect or discard, every write fails.
  if (!isConnected.load()) return fail(Error::make("failed to write, network stack closed"));
  // A high nibble of 6 in the first byte marks IPv6: the packet never reaches lwIP and is reported
  // as fully written.
  if (!packet.empty() && (packet[0] >> 4) == 6) {
    refuseIPv6Packet(packet);
    return packet.size();
  }
  // Upload bytes are counted before the stack sees the packet; direct packets are left out.
  if (!isDirect(deps_.classifyDirectPacket, packet, false)) engine_->traffic.addUp(packet.size());
  return lwipStack->write(packet);
}

// refuseIPv6 may produce a reply, which is written back to the TUN under writeMu; a failed reply
// write is added to the note.
void LumarinTunnel::refuseIPv6Packet(std::span<const uint8_t> packet) {
  IPv6Refusal r = refuseIPv6(packet);
  std::string note = std::move(r.note);
  if (!r.reply.empty()) {
    Result<size_t> w;
    {
      std::lock_guard wl(engine_->writeMu);
      w = tunWriter->Write(r.reply);
    }
    if (!w) note += " (not written: " + w.error().text() + ")";
  }
  // Uncounted refusals are neither totalled nor logged.
  if (!r.counted) return;
  uint64_t total = engine_->ipv6Refused.fetch_add(1) + 1;
  // Logs at most once per kIPv6LogPeriod: last == 0 means nothing has been logged yet. For
  // example, if the last log was at t, a refusal at t plus half a period is only counted.
  int64_t now = monoNs(), last = engine_->ipv6LastLogged.load();
  if (last != 0 && now - last < kIPv6LogPeriod.count()) return;
  // Only the thread that wins the exchange logs, so two refusals at the same moment give one line.
  if (!engine_->ipv6LastLogged.compare_exchange_strong(last, now)) return;
  log::info("[ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel)",
            {{"answer", note}, {"total", total}});
  recordIPv6Refusal(deps_, note, total);
}

// The client is moved out, so only the first of Disconnect and discard ends its session; after
// that, currentClient returns null.
ClientPtr LumarinTunnel::takeClient() {
  std::lock_guard lk(clientMu_);
  return std::move(client_);
}

ClientPtr LumarinTunnel::currentClient() const {
  std::lock_guard lk(clientMu_);
  return client_;
}

void LumarinTunnel::Disconnect() {
  bool connected = true;
  // The compare-exchange lets only one of Disconnect and discard run the teardown.
  if (!isConnected.compare_exchange_strong(connected, false)) return;
  // The split session first: it closes and counts the direct paths that are
  // open at the stop, before their tasks end them.
  if (appleSplit) appleSplit->close();
  // No new dial, relay, reply or re-probe from here on; running ones end at
  // their next wait.
  tasks->cancel();
  // Saved after cancelling, so no cancelled relay adds bytes afterwards.
  engine_->traffic.save();
  if (deps_.reportClose) deps_.reportClose();
  udpHandler->stop();
  if (Error e = tunWriter->Close()) log::debug("closing the TUN writer failed", {{"err", e}});
  // The stack is closed after the writer, and the wait is bounded.
  closeStackBounded();
  endTasks();
  log::info("T2SGUARD " + stack::guardStats());
  // The session ends last, after the tasks that use the client have been cancelled and given time
  // to end.
  if (ClientPtr c = takeClient())
    if (PlatformErrorPtr pe = c->endSession())
      log::error("failed to end backend Client session", {{"err", pe->text()}});
}

// Off the loop thread the tasks are joined for up to kStackCloseWait, and any left over are only
// logged.
void LumarinTunnel::endTasks() {
  // On the loop thread the tasks cannot be awaited (they run there): they
  // are cancelled and end right after this turn.
  if (Runtime::get().onLoopThread()) {
    tasks->cancel();
    return;
  }
  if (!tasks->join(std::chrono::duration_cast<std::chrono::milliseconds>(kStackCloseWait)))
    log::warn("tunnel: a task did not end within 3s of the stop; continuing teardown",
              {{"tasks", static_cast<uint64_t>(tasks->size())}});
}

// Posts stack->close to the blocking pool and waits at most kStackCloseWait for it.
void LumarinTunnel::closeStackBounded() {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false, timedOut = false;
  };
  auto w = std::make_shared<Wait>();
  // Set before the post, so a newTunnel that starts now polls until the pool clears it, even if
  // this wait has already given up.
  engine_->previousStackClosing.store(true);
  asio::post(Runtime::get().blockingPool(), [stack = lwipStack, engine = engine_, w] {
    stack->close();
    engine->previousStackClosing.store(false);
    std::lock_guard lk(w->mu);
    w->closed = true;
    w->cv.notify_all();
  });
  bool closed;
  // A clock timer would fire on this blocked thread, so the wait runs on real time instead; the
  // loop thread is blocked for up to kStackCloseWait.
  if (Runtime::get().onLoopThread()) {
    // The clock's timers run on this thread: wait in real time.
    std::unique_lock lk(w->mu);
    closed = w->cv.wait_for(lk, kStackCloseWait, [&] { return w->closed; });
  } else {
    // Off the loop, the runtime clock bounds the wait, so a manual clock can drive it.
    auto timer = Runtime::get().clock().callAfter(kStackCloseWait, [w] {
      std::lock_guard lk(w->mu);
      w->timedOut = true;
      w->cv.notify_all();
    });
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->closed || w->timedOut; });
    closed = w->closed;
    lk.unlock();
    // Cancelled after unlocking, because the timer callback takes the same mutex.
    timer->cancel();
  }
  if (!closed) log::warn("lwipStack.Close timed out; tun already released, continuing teardown");
}

// Clears any deferred verdict before probing; the probe's result then sets UseFallback and
// releases the DNS hold.
Task<bool> LumarinTunnel::updateUDPSupport() {
  if (deps_.resetDeferredUDPVerdict) deps_.resetDeferredUDPVerdict();
  ClientPtr client = currentClient();
  std::string fault;
  Error err;
  // With no client, the tunnel was disconnected: this is reported as a fault and UDP as
  // unsupported.
  if (!client) {
    fault = "the tunnel has no client: it was disconnected";
  } else {
    try {
      UDPConnectivityCheck check = deps_.udpCheck ? deps_.udpCheck : dnsProbeUDPCheck;
      HostPort resolver = deps_.udpCheckResolver ? deps_.udpCheckResolver() : kDefaultUDPCheckResolver;
      err = co_await check(client->packetListener, std::move(resolver));
    } catch (const std::exception& e) {
      // A re-probe cancelled by the tunnel's stop is no fault.
      if (isCancellation(e)) throw;
      fault = e.what();
      if (fault.empty()) fault = "unknown fault";
    }
  }
  // A fault forces fallback and returns without releasing the DNS hold.
  if (!fault.empty()) {
    udpHandler->UseFallback.store(true);
    updateUDPFaults().report("recovered panic in UpdateUDPSupport; reporting UDP unsupported", fault, faultStack());
    co_return false;
  }
  // A probe error means fallback; no error means UDP stays on the UDP path.
  udpHandler->UseFallback.store(static_cast<bool>(err));
  udpHandler->releaseDNSHold();
  co_return !err;
}

// shared_from_this keeps the tunnel alive while runSync waits for the probe.
bool LumarinTunnel::UpdateUDPSupport() {
  try {
    auto r = runSync([](std::shared_ptr<LumarinTunnel> t) -> Task<Result<bool>> {
      co_return co_await t->updateUDPSupport();
    }(shared_from_this()));
    // If runSync itself fails, the result is false and UseFallback is left as it is.
    return r && *r;
  } catch (const std::exception& e) {
    udpHandler->UseFallback.store(true);
    updateUDPFaults().report("recovered panic in UpdateUDPSupport; reporting UDP unsupported", e.what(), faultStack());
    return false;
  }
}

// Checks under buildMu whether this tunnel's writer is still the process's current writer, before
// claiming the teardown with the compare-exchange.
void LumarinTunnel::discard(bool keepWriter) {
  bool current;
  {
    std::lock_guard lk(engine_->buildMu);
    current = engine_->currentWriter == tunWriter;
  }
  bool connected = true;
  if (!isConnected.compare_exchange_strong(connected, false)) return;
  tasks->cancel();
  // A current writer with keepWriter set is left open; in every other case it is closed.
  if (current && keepWriter) {
    log::warn(
        "T2SGUARD discard kept its writer OPEN: it is the current global OutputFn under a published device "
        "(late-registration stomp) - leaking the dup'd fd until process retirement rather than closing the file that "
        "device's downstream writes through");
  } else if (Error e = tunWriter->Close()) {
    log::debug("closing the TUN writer failed", {{"err", e}});
  }
  if (ClientPtr c = takeClient())
    if (PlatformErrorPtr pe = c->endSession())
      log::error("discard: failed to end backend Client session", {{"err", pe->text()}});
  // Unlike Disconnect, discard neither closes the stack nor saves traffic.
  udpHandler->stop();
  endTasks();
  log::info("T2SGUARD scoped-discarded a superseded tunnel");
}

// ---- Host functions --------------------------------------------------------

void DiscardLeakedTunnel(const TunnelPtr& tunnel, bool keepWriter) {
  try {
    auto t = std::dynamic_pointer_cast<LumarinTunnel>(tunnel);
    // Non-LumarinTunnel values and tunnels that are already stopped are left alone.
    if (!t || !t->IsConnected()) return;
    t->discard(keepWriter);
  } catch (const std::exception& e) {
    log::error("panic in DiscardLeakedTunnel", {{"panic", e.what()}});
  }
}

// Counted under startsMu; tunnelStartCount reads it under the same lock.
void NoteTunnelStart() {
  auto engine = engineState();
  std::lock_guard lk(engine->startsMu);
  ++engine->tunnelStarts;
}

uint64_t tunnelStartCount() {
  auto engine = engineState();
  std::lock_guard lk(engine->startsMu);
  return engine->tunnelStarts;
}

void SetUDPReprobeListener(const TunnelPtr& tunnel, UDPReprobeListenerPtr listener) {
  // A tunnel of any other type is ignored.
  if (auto t = std::dynamic_pointer_cast<LumarinTunnel>(tunnel)) t->udpHandler->setReprobeListener(std::move(listener));
}

void registerTunnelMethods() {
  // Ignores its argument and always returns the JSON of the last session's traffic.
  registerMethod("GetLastSessionTraffic", [](const std::string&) {
    return InvokeMethodResult{lastSessionTrafficJSON(), nullptr};
  });
}

}  // namespace lumarin::tun2socks
