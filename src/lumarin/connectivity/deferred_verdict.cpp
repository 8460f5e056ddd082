#include "lumarin/connectivity/deferred_verdict.h"

#include <mutex>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "base/task_group.h"
#include "lumarin/tun2socks/fault_log.h"

namespace lumarin::connectivity {

namespace {

using Apply = std::function<void(Error)>;

struct Sink {
  PacketListenerPtr listener;
  Apply apply;
};

struct DeferredState {
  std::mutex mu;
  uint64_t generation = 0;
  bool armed = false;
  bool settled = false;
  Error verdict;
  PacketListenerPtr verdictListener;
  TimePoint armedAt{};
  std::vector<Sink> sinks;
  // The current generation's tasks.
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>("deferred UDP verdict");
};

DeferredState& state() { return Runtime::get().service<DeferredState>(); }

tun2socks::FaultLog& probeFaults() {
  static auto* f = new tun2socks::FaultLog();
  return *f;
}

void applySafely(const Apply& apply, const Error& verdict) {
  try {
    apply(verdict);
  } catch (const std::exception& e) {
    log::error("recovered panic in a deferred UDP verdict sink", {{"panic", e.what()}});
  }
}

// Whether two listeners reach the network through one path, so that a
// verdict obtained through one holds for the other.
bool samePath(const PacketListenerPtr& a, const PacketListenerPtr& b) {
  if (!a || !b) return false;
  if (a == b) return true;
  UDPPathIdentity identity = udpPathIdentity();
  if (!identity) return false;
  try {
    auto ia = identity(a);
    auto ib = identity(b);
    return ia && ib && ia == ib;
  } catch (const std::exception&) {
    return false;
  }
}

// Probes UDP again on the sink's own listener: an unsupported verdict of
// another path says nothing about this one.
Task<void> recheck(uint64_t gen, Sink sink) {
  Error result;
  bool have = false;
  if (VerdictQueuePtr q = verdictSourceQueue(sink.listener)) {
    auto got = co_await q->receive(kUDPVerdictWait);
    if (!got) {
      result = udpNotSupported("UDP connectivity re-check timed out");
      have = true;
    } else if (!got->closed) {
      result = got->verdict;
      have = true;
    }
  }
  if (!have) {
    auto got =
        co_await startDNSProbe(sink.listener, "panic in the UDP connectivity re-check")->receive(kUDPVerdictWait);
    result = got ? got->verdict : udpNotSupported("UDP connectivity re-check timed out");
  }
  {
    DeferredState& st = state();
    std::lock_guard lk(st.mu);
    if (st.generation != gen) co_return;
    st.settled = true;
    st.verdict = result;
    st.verdictListener = sink.listener;
  }
  if (result)
    log::warn("deferred UDP re-check on the tunnel's own client: UNSUPPORTED", {{"err", result}});
  else
    log::info("deferred UDP re-check on the tunnel's own client: supported");
  applySafely(sink.apply, result);
}

void deliver(uint64_t gen, Sink sink, const PacketListenerPtr& verdictListener, const Error& verdict) {
  if (!verdict || samePath(sink.listener, verdictListener)) {
    applySafely(sink.apply, verdict);
    return;
  }
  spawnInGeneration(recheck(gen, std::move(sink)), "the deferred UDP re-check");
}

void settle(uint64_t gen, Error verdict) {
  DeferredState& st = state();
  std::vector<Sink> sinks;
  PacketListenerPtr listener;
  TimePoint armedAt;
  {
    std::lock_guard lk(st.mu);
    if (st.generation != gen) {
      log::debug("deferred UDP verdict of a superseded check dropped");
      return;
    }
    st.armed = false;
    st.settled = true;
    st.verdict = verdict;
    sinks = std::move(st.sinks);
    st.sinks.clear();
    listener = st.verdictListener;
    armedAt = st.armedAt;
  }
  std::string after = formatDuration(Runtime::get().clock().now() - armedAt);
  if (verdict)
    log::warn("deferred UDP verdict: UNSUPPORTED - the tunnel moves new UDP flows to the DNS fallback",
              {{"afterConnected", after}, {"err", verdict}});
  else
    log::info("deferred UDP verdict: supported", {{"afterConnected", after}});
  for (auto& sink : sinks) deliver(gen, std::move(sink), listener, verdict);
}

// Closes the queue of a probe that ends without a result (its generation
// was reset): its waiters learn at once that no verdict comes.
struct CloseUnlessSent {
  VerdictQueuePtr q;
  ~CloseUnlessSent() { q->close(); }
};

Task<void> runProbe(PacketListenerPtr listener, HostPort resolver, VerdictQueuePtr q, const char* faultMessage) {
  CloseUnlessSent guard{q};
  Error result;
  try {
    result = co_await CheckUDPConnectivityWithDNS(std::move(listener), std::move(resolver));
  } catch (const std::exception& e) {
    if (isCancellation(e)) throw;
    result = udpNotSupported(faultMessage);
    probeFaults().report("recovered panic in the UDP connectivity probe", e.what(), tun2socks::faultStack());
  }
  q->send(std::move(result));
}

}  // namespace

Error udpNotSupported(std::string message) {
  return platerrors::platformErrorAsError(
      platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported, std::move(message)));
}

bool spawnInGeneration(Task<void> op, const char* what) {
  std::shared_ptr<TaskGroup> tasks;
  {
    DeferredState& st = state();
    std::lock_guard lk(st.mu);
    tasks = st.tasks;
  }
  return tasks->spawn(std::move(op), what);
}

VerdictQueuePtr startDNSProbe(PacketListenerPtr listener, const char* faultMessage) {
  auto q = VerdictQueue::make();
  if (!spawnInGeneration(runProbe(std::move(listener), dnsProbeResolver(), q, faultMessage),
                         "the UDP connectivity probe"))
    q->close();
  return q;
}

VerdictQueuePtr verdictSourceQueue(const PacketListenerPtr& listener) {
  UDPVerdictSource source = udpVerdictSource();
  return source ? source(listener) : nullptr;
}

uint64_t deferredUDPReset() {
  DeferredState& st = state();
  std::vector<Sink> dropped;
  std::shared_ptr<TaskGroup> superseded;
  uint64_t gen;
  {
    std::lock_guard lk(st.mu);
    gen = ++st.generation;
    st.armed = false;
    st.settled = false;
    st.verdict = {};
    st.verdictListener = nullptr;
    st.armedAt = {};
    dropped.swap(st.sinks);
    superseded = std::exchange(st.tasks, std::make_shared<TaskGroup>("deferred UDP verdict"));
  }
  // What the older generation still runs can only be dropped later: it ends
  // now.
  superseded->cancel();
  return gen;
}

void armDeferredUDPVerdict(uint64_t gen, PacketListenerPtr listener) {
  DeferredState& st = state();
  TimePoint now = Runtime::get().clock().now();
  std::lock_guard lk(st.mu);
  if (st.generation != gen) return;
  st.armed = true;
  st.settled = false;
  st.verdictListener = std::move(listener);
  st.armedAt = now;
}

Task<void> awaitDeferredUDPVerdict(uint64_t gen, VerdictQueuePtr queue) {
  auto got = co_await queue->receive(kUDPVerdictWait);
  Error verdict;
  if (!got)
    verdict = udpNotSupported("UDP connectivity check timed out");
  else if (got->closed)
    verdict = udpNotSupported("the UDP verdict source went away before its verdict");
  else
    verdict = got->verdict;
  try {
    settle(gen, std::move(verdict));
  } catch (const std::exception& e) {
    log::error("recovered panic while settling the deferred UDP verdict", {{"panic", e.what()}});
  }
}

bool AttachDeferredUDPVerdict(PacketListenerPtr listener, std::function<void(Error)> apply) {
  if (!apply) return false;
  DeferredState& st = state();
  uint64_t gen;
  PacketListenerPtr verdictListener;
  Error verdict;
  {
    std::lock_guard lk(st.mu);
    if (st.armed) {
      st.sinks.push_back({std::move(listener), std::move(apply)});
      return true;
    }
    if (!st.settled) return false;
    gen = st.generation;
    verdictListener = st.verdictListener;
    verdict = st.verdict;
  }
  deliver(gen, {std::move(listener), std::move(apply)}, verdictListener, verdict);
  return true;
}

std::string DeferredUDPVerdictState() {
  DeferredState& st = state();
  std::lock_guard lk(st.mu);
  if (st.armed) return format("%d:pending", st.generation);
  if (st.settled) return format("%d:%s", st.generation, st.verdict ? "unsupported" : "supported");
  return "";
}

}  // namespace lumarin::connectivity
