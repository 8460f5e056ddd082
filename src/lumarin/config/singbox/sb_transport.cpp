/*
 * Builds the singbox transport, hands out a stream dialer and packet listener bound to it, spreads
 * UDP sessions over live members, reports and switches routes, and rebuilds the engine instance in
 * place. Readers copy the SbState or one field under the shared lock, so they work on a snapshot
 * while a rebuild swaps st_ under the exclusive lock. The closures handed out by pair() and
 * listenPacket() hold only a weak pointer and fail with "transport closed" once the transport is
 * gone. A rebuild installs a new instance only while its connection epoch is current, closes the
 * replaced one, and confirms the result with a liveness probe, parking a fresh config that fails
 * it for a later rebuild to adopt.
 */
#include "lumarin/config/singbox/sb_transport.h"

#include <boost/asio/ip/address.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "lumarin/config/singbox/sb_packet_conn.h"
#include "lumarin/config/singbox/sb_stream_conn.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/route_decision.h"
#include "lumarin/connectivity/connectivity.h"

namespace lumarin::config {

using singbox::OutboundPtr;

// std::make_shared cannot reach the private constructor, so the shared_ptr is built from new; a
// shared_ptr is required because shared_from_this and weak_from_this are used throughout.
std::shared_ptr<SbTransport> SbTransport::create(SbState state, std::string rebuildJSON, SbTransportDeps deps) {
  return std::shared_ptr<SbTransport>(new SbTransport(std::move(state), std::move(rebuildJSON), std::move(deps)));
}

SbTransport::SbTransport(SbState state, std::string rebuildJSON, SbTransportDeps deps)
    : deps_(std::move(deps)), st_(std::move(state)), rebuildJSON_(std::move(rebuildJSON)) {}

// Cancels background work still in the task group when the last owner lets go; shutdown() is the
// path that waits for it instead.
SbTransport::~SbTransport() { tasks_.cancel(); }

Task<void> SbTransport::shutdown() { co_await tasks_.shutdown(); }

Clock& SbTransport::clock() const { return Runtime::get().clock(); }

// Without an injected sink, lines go to the route log.
void SbTransport::log(const std::string& line) const {
  if (deps_.log)
    deps_.log(line);
  else
    appendRouteLog(line);
}

// Returns a copy, so the caller keeps the outbounds and core alive even after a rebuild replaces
// st_.
SbState SbTransport::state() const {
  std::shared_lock lk(mu_);
  return st_;
}

CoreInstancePtr SbTransport::liveInstance() const {
  std::shared_lock lk(mu_);
  return st_.core;
}

// A parked config is one that built but failed its probe; installing any instance or adopting the
// parked one clears it.
bool SbTransport::hasParked() const {
  std::shared_lock lk(mu_);
  return !pendingJSON_.empty();
}

std::string SbTransport::redialSeedConfig() {
  std::shared_lock lk(mu_);
  return rebuildJSON_;
}

// ---- pair --------------------------------------------------------------------------------

namespace {

// Ready-made failing tasks for closures whose transport has already gone.
Task<Result<PacketConnPtr>> closedListen() { co_return fail(Error::make("singbox: transport closed")); }
Task<Result<StreamConnPtr>> closedDial() { co_return fail(Error::make("singbox: transport closed")); }

// The engine's UDP socket for one session: a spread member first (its
// history dropped when it fails, so that the group tests it again), then
// the selected outbound.
Task<Result<PacketConnPtr>> openUDP(std::weak_ptr<SbTransport> weak, Context ctx, HostPort first) {
  auto t = weak.lock();
  if (!t) co_return fail(Error::make("singbox: transport closed"));
  SbState st = t->state();
  if (!st.out) co_return fail(Error::make("singbox: transport closed"));
  if (t->deps().spreadUDP) {
    std::vector<OutboundPtr> alive;
    for (const auto& m : t->aliveMembersSorted())
      if (m->supports("udp")) alive.push_back(m);
    // Spreading needs at least two UDP-capable live members; with fewer, the session goes straight
    // to the selected outbound.
    if (alive.size() > 1) {
      if (OutboundPtr pick = t->deps().spreadUDP(ctx, first, alive)) {
        auto p = co_await pick->listenPacket(ctx, first);
        if (p) co_return std::move(*p);
        // A member that fails loses its history entry so its group tests it again; skipped once
        // the context has ended, since that failure says nothing about the member.
        if (!ctx.done()) st.history->remove(singbox::realTag(pick));
      }
    }
  }
  co_return co_await st.out->listenPacket(ctx, first);
}

}  // namespace

// The context goes unused: the socket opens only through d.open, when the session knows its first
// destination.
Task<Result<PacketConnPtr>> SbTransport::listenPacket(Context) {
  SbPacketDeps d;
  std::weak_ptr<SbTransport> weak = weak_from_this();
  d.open = [weak](Context ctx, HostPort first) { return openUDP(weak, std::move(ctx), std::move(first)); };
  // Background work of the session runs in the transport's task group; returns false once the
  // transport is gone.
  d.spawn = [weak](Task<void> op, const char* what) {
    auto t = weak.lock();
    return t && t->tasks().spawn(std::move(op), what);
  };
  d.parent = tasks_.context();
  d.log = deps_.log;
  co_return PacketConnPtr(std::make_unique<SbPacketConn>(std::move(d)));
}

// Both halves are marked Tunneled with the given first hop and capture only a weak pointer, while
// the listener's owner field holds a strong reference that keeps the transport alive as long as
// the listener lives.
TransportPairPtr SbTransport::pair(const std::string& firstHop) {
  std::weak_ptr<SbTransport> weak = weak_from_this();
  ConnectionProviderInfo info{ConnType::Tunneled, firstHop};
  auto sd = std::make_shared<StreamDialer>();
  sd->info = info;
  sd->dial = [weak](Context ctx, std::string address) -> Task<Result<StreamConnPtr>> {
    auto t = weak.lock();
    if (!t) return closedDial();
    return t->dialStream(std::move(ctx), std::move(address));
  };
  auto pl = std::make_shared<PacketListener>();
  pl->info = info;
  pl->listenPacket = [weak](Context ctx) -> Task<Result<PacketConnPtr>> {
    auto t = weak.lock();
    if (!t) return closedListen();
    return t->listenPacket(std::move(ctx));
  };
  // Empty when the transport is gone or when UDP can be carried.
  pl->knownUDPFailure = [weak]() -> std::string {
    auto t = weak.lock();
    return t ? t->udpNeverCarried() : std::string();
  };
  pl->owner = shared_from_this();
  return std::make_shared<TransportPair>(TransportPair{std::move(sd), std::move(pl)});
}

namespace {

// Bypasses groups and spreading; an address that does not parse as host:port fails before any
// dial.
Task<Result<StreamConnPtr>> dialDirect(OutboundPtr direct, Context ctx, std::string address) {
  auto dest = parseHostPort(address);
  if (!dest) co_return fail(dest.error());
  HostPort d = *dest;
  auto c = co_await direct->dial(ctx, d);
  if (!c) co_return fail(c.error());
  co_return StreamConnPtr(std::move(*c));
}

// A group carries UDP when any member does; a group at depth 4 or deeper counts as carrying
// nothing, which bounds the recursion, while a leaf is judged by supports("udp").
bool carriesUDP(const OutboundPtr& o, int depth) {
  auto g = std::dynamic_pointer_cast<singbox::OutboundGroup>(o);
  if (!g) return o->supports("udp");
  if (depth >= 4) return false;
  for (const auto& m : g->members())
    if (carriesUDP(m, depth + 1)) return true;
  return false;
}

}  // namespace

// Captures the direct outbound at call time, so the function keeps dialing that outbound after a
// rebuild swaps st_.
StreamDialFn SbTransport::directDialFn() const {
  OutboundPtr direct = state().direct;
  if (!direct) return nullptr;
  return [direct](Context ctx, std::string address) { return dialDirect(direct, std::move(ctx), std::move(address)); };
}

// Only a URL-test group yields a message; a plain outbound or another kind of group returns empty
// even when nothing in it carries UDP.
std::string SbTransport::udpNeverCarried() const {
  OutboundPtr out = state().out;
  if (!std::dynamic_pointer_cast<singbox::URLTestGroup>(out)) return {};
  if (carriesUDP(out, 0)) return {};
  return "no member of the singbox URL-test group " + out->tag() + " carries UDP: every leg is TCP-only";
}

// ---- route decision -----------------------------------------------------------------------

void SbTransport::reportRoute() const {
  SbState st = state();
  if (!st.out) return;
  RouteDecision d;
  OutboundPtr leaf = singbox::realOutbound(st.out);
  // When realOutbound gives no leaf, the selected outbound's own type and tag stand in.
  d.chosen.protocol = leaf ? leaf->type() : st.out->type();
  d.chosen.name = leaf ? leaf->tag() : st.out->tag();
  if (leaf && st.history)
    if (auto h = st.history->load(leaf->tag())) d.chosen.rttMs = h->delay;
  d.chosen.reason = std::dynamic_pointer_cast<singbox::OutboundGroup>(st.out)
                        ? "fastest live member of " + st.out->tag()
                        : "single configured route";
  // Each group member except the chosen leaf becomes an alternative carrying its last recorded
  // delay; a member with no history gets no delay.
  if (auto g = std::dynamic_pointer_cast<singbox::OutboundGroup>(st.out))
    for (const auto& m : g->members()) {
      if (m == leaf) continue;
      RouteChoice alt;
      alt.protocol = m->type();
      alt.name = m->tag();
      if (auto h = st.history->load(m->tag())) alt.rttMs = h->delay;
      d.alternatives.push_back(alt);
    }
  (void)SetLastRouteDecision(d);
  // The route log's description: the selected route and the live members.
  std::string line = "[singbox] route: " + st.out->type() + "/" + st.out->tag();
  if (leaf && leaf != st.out) line += " → " + leaf->type() + "/" + leaf->tag();
  if (d.chosen.rttMs) line += format(" (%dms)", d.chosen.rttMs);
  if (!d.alternatives.empty()) {
    line += "; others:";
    for (const auto& a : d.alternatives)
      line += " " + a.name + (a.rttMs ? format(" %dms", a.rttMs) : std::string(" (no answer yet)"));
  }
  log(line);
}

// ---- route switch ----------------------------------------------------------------------------

Task<bool> sbProbeGenerate204(StreamConnPtr conn, std::string host) {
  std::string req =
      "GET /generate_204 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nUser-Agent: curl/8\r\n\r\n";
  // One deadline covers both the write and every read.
  conn->setDeadline(Runtime::get().clock().now() + kSbSwitchProbeTimeout);
  auto w = co_await conn->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) {
    (void)conn->close();
    co_return false;
  }
  std::string got;
  uint8_t buf[256];
  // Reads until five bytes, enough to compare with "HTTP/", or until a read fails on the deadline
  // or end of stream; extra bytes from a 256-byte read are harmless.
  while (got.size() < 5) {
    auto n = co_await conn->read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)conn->close();
  // rfind at position 0 is a starts-with test; a short or empty reply counts as failure.
  co_return got.rfind("HTTP/", 0) == 0;
}

Task<bool> SbTransport::maybeSwitchRouteAsync(int rttMs) {
  // Keeps the transport alive across the awaits below.
  std::shared_ptr<SbTransport> self = shared_from_this();
  SbState st = state();
  auto group = std::dynamic_pointer_cast<singbox::OutboundGroup>(st.out);
  // Without a group, selected is empty, so the fastest live member is taken as the alternative;
  // otherwise it is the fastest member other than the selected one.
  const std::string selected = group ? group->now() : std::string();
  OutboundPtr alt;
  for (const auto& m : aliveMembersSorted())
    if (m->tag() != selected) {
      alt = m;
      break;
    }
  if (!alt) {
    log(format(
        "[reconnect] route %s degraded (%dms) but no ALIVE alternative — staying (a full re-dial escalates if it "
        "dies)",
        selected, rttMs));
    co_return false;
  }
  HostPort target = deps_.switchProbe;
  if (target.host.empty()) {
    auto e = connectivityCheckEndpoint();
    target = HostPort{e.host, e.port};
  }
  const TimePoint began = clock().now();
  // The timeout bounds the dial; cancel() afterwards releases it, and the probe sets its own
  // deadline on the connection.
  auto [pctx, cancel] = withTimeout(tasks_.context(), kSbSwitchProbeTimeout, clock());
  auto c = co_await alt->dial(pctx, target);
  bool ok = false;
  if (c) {
    StreamConnPtr conn(std::move(*c));
    ok = co_await sbProbeGenerate204(std::move(conn), target.host);
  }
  cancel();
  // p covers dial plus probe, in milliseconds.
  const int p = int(std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - began).count());
  if (!ok) {
    log(format("[reconnect] route %s degraded (%dms) but alternative %s ALSO failed its probe — staying", selected,
               rttMs, alt->tag()));
    co_return false;
  }
  // Switches only when the alternative is under half the degraded RTT and under 1200 ms: with
  // rttMs 2000, p 900 switches and p 1100 stays (2200 ≥ 2000); with rttMs 3000, p 1300 stays
  // despite being under half.
  if (2 * p < rttMs && p < 1200) {
    {
      std::unique_lock lk(mu_);
      // Nothing is redialed here: open connections keep their route, and the switch is only
      // recorded as the tag to avoid until kSbSwitchAvoid (300 s) has passed.
      avoidTag_ = selected;
      avoidUntil_ = clock().now() + kSbSwitchAvoid;
    }
    log(
        format("[reconnect] route %s severely degraded (%dms) → SEAMLESS switch: new connections via %s (%dms), tunnel "
               "+ open connections untouched",
               selected, rttMs, alt->tag(), p));
    co_return true;
  }
  log(format("[reconnect] route %s degraded (%dms) but alternative %s (%dms) not clearly better — staying", selected,
             rttMs, alt->tag(), p));
  co_return false;
}

bool SbTransport::maybeSwitchRoute(int rttMs) {
  // The probe needs the loop: a caller on a host thread waits for it; one on
  // the loop gets it in the background (it reports no switch now).
  auto r = runSync([](std::shared_ptr<SbTransport> t, int rtt) -> Task<Result<bool>> {
    co_return co_await t->maybeSwitchRouteAsync(rtt);
  }(shared_from_this(), rttMs));
  // When runSync gives no value, the same probe runs in the task group and any switch it makes
  // applies only to later dials.
  if (r) return *r;
  tasks_.spawn([](std::shared_ptr<SbTransport> t,
                  int rtt) -> Task<void> { (void)co_await t->maybeSwitchRouteAsync(rtt); }(shared_from_this(), rttMs),
               "a singbox route switch");
  return false;
}

// ---- rebuild ---------------------------------------------------------------------------------

Result<SbState> SbTransport::rebuildSingboxState(const std::string& json) {
  SbBuildSteps steps;
  steps.parse = "rebuild: parse options: ";
  steps.create = "rebuild: create box: ";
  steps.start = "rebuild: start box: ";
  steps.noFinal = "rebuild: no final/default outbound";
  steps.dropRules = true;
  steps.defaultDNS = connectivity::dnsProbeResolver();
  singbox::GateReport gate;
  auto st = sbBuildCore(json, steps, deps_.engine, &gate);
  // The gate report is logged only when the build succeeded.
  if (st && gate.removedExperimental())
    log("[reconnect] rebuild: experimental.debug / cache_file REMOVED from the config (typed gate)");
  return st;
}

Task<bool> SbTransport::rebuild(std::string freshConfig, uint64_t epoch) {
  // rebuildOf takes a strong pointer so the transport outlives the whole coroutine.
  return rebuildOf(shared_from_this(), std::move(freshConfig), epoch);
}

namespace {

Task<bool> probeThrough(std::shared_ptr<SbTransport> t) {
  // The probe dials without spreading, so it tests the selected route rather than a spread pick.
  std::weak_ptr<SbTransport> weak = t;
  // Named before the co_await: g++ 12 destroys a co_await's temporaries
  // twice.
  StreamDialFn dial = [weak](Context ctx, std::string address) -> Task<Result<StreamConnPtr>> {
    auto tt = weak.lock();
    if (!tt) return closedDial();
    return tt->dialStreamNoSpread(std::move(ctx), std::move(address));
  };
  co_return co_await probeLiveness(std::move(dial));
}

}  // namespace

Task<bool> SbTransport::rebuildOf(std::shared_ptr<SbTransport> t, std::string fresh, uint64_t epoch) {
  // 1. A parked fresh instance that now answers is adopted as it is.
  if (fresh.empty()) {
    std::string parked;
    SbCorePtr parkedCore, current;
    {
      std::shared_lock lk(t->mu_);
      parked = t->pendingJSON_;
      parkedCore = t->pendingCore_;
      current = t->st_.core;
    }
    // Adoption needs a parked config whose core is still the running one and a probe that now
    // answers; the probe runs without the lock held.
    if (!parked.empty() && parkedCore == current && co_await probeThrough(t)) {
      bool adopted = false;
      {
        std::unique_lock lk(t->mu_);
        // Checked again after the probe, because another rebuild may have changed these fields
        // while it was awaited.
        if (t->pendingJSON_ == parked && t->st_.core == parkedCore) {
          t->rebuildJSON_ = parked;
          t->pendingJSON_.clear();
          t->pendingCore_.reset();
          adopted = true;
        }
      }
      if (adopted) {
        t->log(
            "[reconnect] the parked fresh config is the running instance and answers a liveness probe — adopting it "
            "as the last-known-good instead of reverting to the exit already declared dead");
        t->reportRoute();
        co_return true;
      }
    }
  }
  // 2-3. The configuration to build.
  std::string json = fresh;
  // An empty fresh config means rebuilding from the last-known-good one; with neither, there is
  // nothing to build.
  if (json.empty()) {
    std::shared_lock lk(t->mu_);
    json = t->rebuildJSON_;
  }
  if (json.empty()) co_return false;
  auto built = t->rebuildSingboxState(json);
  if (!built) {
    t->log("[reconnect] in-core re-dial FAILED: " + built.error().text());
    co_return false;
  }
  // A group of more than one member gets up to firstSelectionWait for its first selection before
  // the instance is probed.
  if (sbLargestGroup(*built->core->instance()) > 1)
    co_await sbWaitFirstSelection(t->tasks_.context(), built->core->instance(), t->deps_.firstSelectionWait);
  SbCorePtr fresh_core = built->core;

  // 4. Installed only while the epoch holds.
  SbCorePtr old;
  bool retainedReplaced = false;
  {
    std::unique_lock lk(t->mu_);
    // The epoch check and the install happen under one exclusive lock; on a mismatch the lock is
    // dropped before the built instance is closed.
    if (epoch != currentConnEpoch()) {
      lk.unlock();
      closeInstanceInBackground(fresh_core);
      t->log("[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)");
      co_return false;
    }
    old = t->st_.core;
    t->st_ = *built;
    // Installing clears the parked config and any avoided tag, since both referred to the replaced
    // instance.
    t->pendingJSON_.clear();
    t->pendingCore_.reset();
    t->avoidTag_.clear();
    t->avoidUntil_ = {};
    // The result decides whether this rebuild closes the old instance below.
    retainedReplaced = replaceRetainedIf(old.get(), fresh_core);
  }
  // 5. The session ended while the instance was building.
  if (!retainedInstance()) {
    closeInstanceInBackground(fresh_core);
    t->log(
        "[reconnect] in-core re-dial ABORTED: the session was closed while the box was building — the fresh box was "
        "closed instead of being left running untracked");
    co_return false;
  }
  // 6. The old instance goes (its flows' drains end with it).
  t->clearStreak();
  // The old instance is closed only when this rebuild replaced it as retained and it differs from
  // the fresh one.
  if (retainedReplaced && old && old != fresh_core) closeInstanceInBackground(old);

  // 7. Verified by a probe through the new instance.
  if (epoch != currentConnEpoch()) co_return false;
  // A config is recorded only while no later rebuild has replaced the core and the epoch still
  // holds.
  auto stillOurs = [&] {
    std::shared_lock lk(t->mu_);
    return t->st_.core == fresh_core && epoch == currentConnEpoch();
  };
  if (co_await probeThrough(t)) {
    // Only a fresh config becomes last-known-good; a rebuild from rebuildJSON_ leaves it as it is.
    if (!fresh.empty() && stillOurs()) {
      std::unique_lock lk(t->mu_);
      t->rebuildJSON_ = fresh;
    }
    t->reportRoute();
    co_return true;
  }
  t->log(
      "[reconnect] box rebuilt but the fresh exit did NOT answer a liveness probe — reporting the re-dial as failed "
      "so the supervisor escalates instead of trusting a dead box");
  if (!fresh.empty() && stillOurs()) {
    std::unique_lock lk(t->mu_);
    // Parked for the adoption path at the top of a later rebuild with no fresh config.
    t->pendingJSON_ = fresh;
    t->pendingCore_ = fresh_core;
  }
  co_return false;
}

}  // namespace lumarin::config
