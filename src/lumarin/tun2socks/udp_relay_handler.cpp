#include "lumarin/tun2socks/udp_relay_handler.h"

#include <deque>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/async.h"
#include "base/log.h"
#include "lumarin/tun2socks/fault_log.h"
#include "lumarin/tun2socks/tunnel.h"
#include "stack/udp_conn.h"

namespace lumarin::tun2socks {

namespace {

// Recycled receive buffers of kReceiveBuffer bytes.
class BufferPool {
 public:
  std::vector<uint8_t> take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::vector<uint8_t>(UDPRelayHandler::kReceiveBuffer);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::vector<uint8_t> b) {
    std::lock_guard lk(mu_);
    if (b.size() == UDPRelayHandler::kReceiveBuffer && free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 256;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

BufferPool& pool() {
  static BufferPool* p = new BufferPool();
  return *p;
}

FaultLog& relayFaults() {
  static FaultLog* f = new FaultLog();
  return *f;
}

int64_t monoNs(TimePoint t) { return t.time_since_epoch().count(); }

std::atomic<uint64_t> gQueueFull{0};
std::atomic<uint64_t> gSendFailed{0};

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct UDPRelayHandler::Flow {
  std::shared_ptr<stack::UDPConn> conn;
  std::shared_ptr<PacketConn> socket;
  Duration timeout;
  // The latest deadline either direction set (monotonic ns): the socket's
  // reads end at the deadline they started with, so the reader asks this
  // before it takes a timeout for idleness.
  std::atomic<int64_t> deadline{0};

  std::mutex mu;
  std::deque<std::pair<std::vector<uint8_t>, HostPort>> out;  // mu
  bool sending = false;                                       // mu

  TimePoint push() {
    TimePoint t = Runtime::get().clock().now() + timeout;
    int64_t ns = monoNs(t), cur = deadline.load();
    while (cur < ns && !deadline.compare_exchange_weak(cur, ns)) {
    }
    return t;
  }
};

UDPDrops udpDrops() { return {gQueueFull.load(), gSendFailed.load()}; }

UDPRelayHandler::UDPRelayHandler(PacketListenerPtr listener, std::shared_ptr<TaskGroup> tasks, Duration timeout)
    : listener_(std::move(listener)), tasks_(std::move(tasks)), timeout_(timeout) {}

Task<Error> UDPRelayHandler::connect(std::shared_ptr<stack::UDPConn> conn, HostPort) {
  auto [ctx, cancel] = withTimeout(tasks_->context(), kOpenTimeout, Runtime::get().clock());
  auto pc = co_await withContext(ctx, listener_->listenPacket(ctx));
  cancel();
  if (!pc) co_return pc.error();
  auto flow = std::make_shared<Flow>();
  flow->conn = conn;
  flow->socket = std::shared_ptr<PacketConn>(std::move(*pc));
  flow->timeout = timeout_;
  {
    std::lock_guard lk(mu_);
    conns_[conn.get()] = flow;
  }
  if (!tasks_->spawn(relayReplies(shared_from_this(), flow), "the UDP relay")) {
    // The tunnel is stopping: the flow is not relayed.
    std::lock_guard lk(mu_);
    conns_.erase(conn.get());
    flow->socket->close();
    co_return canceledError();
  }
  co_return Error{};
}

Error UDPRelayHandler::receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                                 const HostPort& target) {
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(conn.get()); it != conns_.end()) flow = it->second;
  }
  if (!flow) return errorf("connection %v->%v does not exist", conn->localAddr().str(), target.str());
  flow->push();
  bool start = false;
  {
    std::lock_guard lk(flow->mu);
    if (flow->out.size() >= kSendQueue) {
      // As a congested network would; counted so that it shows.
      gQueueFull.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    flow->out.emplace_back(std::vector<uint8_t>(data.begin(), data.end()), target);
    start = !std::exchange(flow->sending, true);
  }
  if (start && !tasks_->spawn(sendQueued(flow), "the UDP relay sender")) {
    std::lock_guard lk(flow->mu);
    gSendFailed.fetch_add(flow->out.size(), std::memory_order_relaxed);
    flow->out.clear();
    flow->sending = false;
  }
  return {};
}

bool UDPRelayHandler::owns(const std::shared_ptr<stack::UDPConn>& conn) const {
  std::lock_guard lk(mu_);
  return conns_.count(conn.get()) != 0;
}

size_t UDPRelayHandler::flowCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

Task<void> UDPRelayHandler::sendQueued(std::shared_ptr<Flow> flow) {
  for (;;) {
    std::pair<std::vector<uint8_t>, HostPort> d;
    {
      std::lock_guard lk(flow->mu);
      if (flow->out.empty()) {
        flow->sending = false;
        co_return;
      }
      d = std::move(flow->out.front());
      flow->out.pop_front();
    }
    flow->socket->setDeadline(flow->push());
    auto sent = co_await flow->socket->writeTo(d.first, d.second);
    if (!sent) {
      gSendFailed.fetch_add(1, std::memory_order_relaxed);
      log::debug("UDP relay: send failed", {{"err", sent.error()}, {"to", d.second.str()}});
    }
  }
}

Task<void> UDPRelayHandler::relayReplies(std::shared_ptr<UDPRelayHandler> self, std::shared_ptr<Flow> flow) {
  std::vector<uint8_t> buf = pool().take();
  try {
    TimePoint deadline = flow->push();
    for (;;) {
      flow->socket->setDeadline(deadline);
      auto got = co_await flow->socket->readFrom(buf);
      if (!got) {
        // Datagrams toward the server moved the deadline meanwhile: the flow
        // is not idle yet.
        TimePoint latest{Duration(flow->deadline.load())};
        if (is(got.error(), timeoutError()) && latest > Runtime::get().clock().now()) {
          deadline = latest;
          continue;
        }
        break;
      }
      auto [n, from] = *got;
      if (from.host.empty() || n > buf.size() || !isIPLiteral(from.host)) break;
      if (!flow->conn->writeFrom(std::span<const uint8_t>(buf.data(), n), from)) break;
      deadline = flow->push();
    }
  } catch (const std::exception& e) {
    // The tunnel's stop ends the relay quietly.
    if (!isCancellation(e))
      relayFaults().report("recovered panic in the UDP relay; dropping this flow", e.what(), faultStack());
  }
  flow->conn->close();
  std::shared_ptr<PacketConn> socket;
  {
    std::lock_guard lk(self->mu_);
    if (auto it = self->conns_.find(flow->conn.get()); it != self->conns_.end() && it->second == flow) {
      socket = flow->socket;
      self->conns_.erase(it);
    }
  }
  if (socket) socket->close();
  pool().put(std::move(buf));
}

}  // namespace lumarin::tun2socks
