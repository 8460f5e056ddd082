// The UDP handlers driven through a real stack: datagrams are crafted
// packets written into it, replies are the packets it emits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>

#include <boost/asio/ip/udp.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "base/log.h"
#include "lumarin/tun2socks/dns_fallback.h"
#include "lumarin/tun2socks/tunnel.h"
#include "lumarin/tun2socks/udp_relay_handler.h"
#include "lumarin/tun2socks/udp_toggle.h"
#include "stack/stack_packets.h"
#include "stack/udp_conn.h"
#include "support/servers.h"

namespace lumarin::tun2socks {
namespace {

namespace st = stack::testing;

// Forwards to the handler under test and remembers every flow it saw.
class Recorder final : public stack::UDPConnHandler {
 public:
  Task<Error> connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) override {
    {
      std::lock_guard lk(mu_);
      flows_.push_back(conn);
      cv_.notify_all();
    }
    if (!inner) co_return Error{};
    co_return co_await inner->connect(std::move(conn), std::move(target));
  }
  Error receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                  const HostPort& target) override {
    {
      std::lock_guard lk(mu_);
      ++delivered_[conn.get()];
      cv_.notify_all();
    }
    return inner ? inner->receiveTo(conn, data, target) : Error{};
  }
  std::shared_ptr<stack::UDPConn> waitFlow(size_t i) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return flows_.size() > i; });
    return flows_.size() > i ? flows_[i] : nullptr;
  }
  // Waits until flow i is connected: the stack hands a flow its first
  // datagram only once its connect has returned and the flow is live.
  std::shared_ptr<stack::UDPConn> waitConnected(size_t i) {
    auto flow = waitFlow(i);
    if (!flow) return nullptr;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return delivered_[flow.get()] > 0; });
    return delivered_[flow.get()] > 0 ? flow : nullptr;
  }
  std::shared_ptr<stack::UDPConnHandler> inner;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<stack::UDPConn>> flows_;
  std::map<stack::UDPConn*, int> delivered_;
};

class UdpHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    Runtime::get().setClock(clock_);
    stack::registerOutputFn([this](std::span<const uint8_t> p) -> Result<size_t> {
      std::lock_guard lk(mu_);
      out_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
      return p.size();
    });
    stack::registerUDPConnHandler(recorder_);
    auto s = stack::newLWIPStack();
    ASSERT_TRUE(s) << s.error().text();
    stack_ = *s;
    log::setSinks({sink_});
  }
  void TearDown() override {
    tasks_->join();
    if (stack_) stack_->close();
    stack::registerOutputFn(nullptr);
    stack::registerUDPConnHandler(nullptr);
    log::setSinks({log::stderrSink(log::Level::Warn)});
    drainLoop();
  }

  void send(const HostPort& from, const HostPort& to, std::span<const uint8_t> data) {
    ASSERT_TRUE(stack_->write(st::buildUdp(from, to, data)));
  }
  void send(const HostPort& from, const HostPort& to, const std::string& data) { send(from, to, st::bytes(data)); }
  // The next packet the stack emits, within a few seconds of real time.
  std::optional<st::Packet> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !out_.empty(); })) return std::nullopt;
    auto p = st::parsePacket(out_.front());
    out_.pop_front();
    return p;
  }
  // Lets the loop run what the last step posted.
  void settle() {
    for (int i = 0; i < 3; ++i) drainLoop();
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>("handlers under test");
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<stack::LWIPStack> stack_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;

  const HostPort app_{"10.0.0.2", 40000};
  const HostPort dns_{"198.18.0.53", 53};
};

TEST(DnsFallbackReply, SetsResponseAndTruncationAndCountsTheQuestions) {
  std::vector<uint8_t> q = {0xab, 0xcd, 0x01, 0x2f, 0x00, 0x02, 0x00, 0x00, 0, 0, 0, 0, 3, 'c', 'o', 'm', 0};
  auto r = dnsFallbackReply(q);
  ASSERT_EQ(r.size(), q.size());
  EXPECT_EQ(r[0], 0xab);
  EXPECT_EQ(r[1], 0xcd);
  EXPECT_EQ(r[2], 0x83);  // QR and TC added, RD kept
  EXPECT_EQ(r[3], 0x20);  // RCODE cleared, the rest kept
  EXPECT_EQ(r[6], 0x00);
  EXPECT_EQ(r[7], 0x02);
  EXPECT_TRUE(std::equal(q.begin() + 8, q.end(), r.begin() + 8));
}

TEST_F(UdpHandlers, FallbackAnswersDnsAndRefusesTheRest) {
  auto toggle = ToggleUDPHandler::create(std::make_shared<UDPRelayHandler>(newUdpListener(), tasks_), true, tasks_);
  recorder_->inner = toggle;
  std::string query12("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  send(app_, dns_, query12);
  auto reply = next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, dns_);
  EXPECT_EQ(reply->dst, app_);
  EXPECT_EQ(st::text(reply->payload), std::string("\x12\x34\x83\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12));

  auto flow = recorder_->waitFlow(0);
  ASSERT_TRUE(flow);
  std::vector<uint8_t> query11(11, 0);
  EXPECT_EQ(toggle->receiveTo(flow, query11, dns_).text(), "Received malformed DNS query");
  EXPECT_EQ(blockOn(toggle->connect(flow, {"198.18.0.1", 443})).text(), "Cannot handle non-DNS packet");
  EXPECT_EQ(toggle->Handler->flowCount(), 0u);
}

TEST_F(UdpHandlers, RelayedFlowEchoesAndEndsAfterThirtyIdleSeconds) {
  lumarin::testing::UdpEcho echo;
  auto relayed = std::make_shared<UDPRelayHandler>(newUdpListener(), tasks_);
  recorder_->inner = ToggleUDPHandler::create(relayed, false, tasks_);
  send(app_, echo.address(), "ping");
  auto reply = next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, echo.address());
  EXPECT_EQ(st::text(reply->payload), "ping");
  auto flow = recorder_->waitFlow(0);
  ASSERT_TRUE(flow);
  EXPECT_TRUE(relayed->owns(flow));
  EXPECT_FALSE(relayed->receiveTo(flow, st::bytes("x"), echo.address()));

  // A flow the relayed handler does not have is refused with its addresses.
  auto other = std::make_shared<UDPRelayHandler>(newUdpListener(), tasks_);
  EXPECT_EQ(other->receiveTo(flow, st::bytes("x"), echo.address()).text(),
            "connection 10.0.0.2:40000->" + echo.address().str() + " does not exist");
  ASSERT_TRUE(next());  // the echo of "x"
  settle();             // the relay is reading again

  clock_->advance(29s);
  settle();
  EXPECT_EQ(flow->state(), stack::UDPConn::State::Connected);
  clock_->advance(2s);
  settle();
  for (int i = 0; i < 100 && relayed->flowCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(relayed->flowCount(), 0u);
  EXPECT_EQ(flow->state(), stack::UDPConn::State::Closed);
}

TEST_F(UdpHandlers, DatagramsTowardTheServerKeepTheFlowAlive) {
  // A server that never answers: only the app's datagrams move the deadline.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  HostPort server{"127.0.0.1", silent.local_endpoint().port()};
  auto relayed = std::make_shared<UDPRelayHandler>(newUdpListener(), tasks_);
  recorder_->inner = relayed;
  send(app_, server, "one");
  auto flow = recorder_->waitFlow(0);
  ASSERT_TRUE(flow);
  for (int i = 0; i < 100 && !relayed->owns(flow); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  settle();
  // What reached the server: the relay has carried (and counted) it by then.
  auto arrived = [&silent]() -> std::string {
    for (int i = 0; i < 200 && silent.available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (silent.available() == 0) return "";
    char buf[64];
    boost::asio::ip::udp::endpoint from;
    size_t n = silent.receive_from(boost::asio::buffer(buf), from);
    return std::string(buf, n);
  };
  EXPECT_EQ(arrived(), "one");
  clock_->advance(20s);
  send(app_, server, "two");
  EXPECT_EQ(arrived(), "two");
  settle();
  clock_->advance(15s);  // 35 s after the flow started, 15 s after the last datagram
  settle();
  EXPECT_EQ(relayed->flowCount(), 1u);
  clock_->advance(16s);
  settle();
  for (int i = 0; i < 100 && relayed->flowCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(relayed->flowCount(), 0u);
}

// A flow that is relayed stays relayed when the fallback turns on later:
// its datagrams keep reaching the server, only its DNS goes to the
// fallback, and a new non-DNS flow is refused.
TEST_F(UdpHandlers, RelayedFlowStaysRelayedWhenTheFallbackTurnsOn) {
  lumarin::testing::UdpEcho echo;
  auto relayed = std::make_shared<UDPRelayHandler>(newUdpListener(), tasks_);
  auto toggle = ToggleUDPHandler::create(relayed, false, tasks_);
  recorder_->inner = toggle;
  send(app_, echo.address(), "before");
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(st::text(first->payload), "before");

  toggle->UseFallback.store(true);
  send(app_, echo.address(), "quic after the switch");
  auto relayedReply = next();
  ASSERT_TRUE(relayedReply);
  EXPECT_EQ(relayedReply->src, echo.address());
  EXPECT_EQ(st::text(relayedReply->payload), "quic after the switch");

  std::string query("\x00\x09\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  send(app_, dns_, query);
  auto dnsReply = next();
  ASSERT_TRUE(dnsReply);
  EXPECT_EQ(dnsReply->src, dns_);
  EXPECT_EQ(dnsReply->payload[2], 0x83);

  // A new flow to the same server is not relayed while the fallback is on.
  send({"10.0.0.2", 40002}, echo.address(), "new flow");
  auto refused = recorder_->waitFlow(1);
  ASSERT_TRUE(refused);
  for (int i = 0; i < 1000 && refused->state() != stack::UDPConn::State::Closed; ++i) settle();
  EXPECT_EQ(refused->state(), stack::UDPConn::State::Closed);
  EXPECT_EQ(relayed->flowCount(), 1u);
}

// A proxy socket that takes each write only when the test opens the gate,
// then fails it, and whose reads wait until it is closed.
class GatedSocket final : public PacketConn {
 public:
  struct Gate {
    std::pair<Context, CancelFunc> open = withCancel(Context::background());
    std::promise<void> firstWrite;
    std::atomic<bool> started{false};
  };
  explicit GatedSocket(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t>) override {
    co_await waitDone(closed_.first);
    co_return fail(closedConnError());
  }
  Task<Result<size_t>> writeTo(std::span<const uint8_t>, const HostPort&) override {
    if (!gate_->started.exchange(true)) gate_->firstWrite.set_value();
    co_await waitDone(gate_->open.first);
    co_return fail(Error::make("send refused"));
  }
  Error close() override {
    closed_.second();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"127.0.0.1", 1}; }

 private:
  std::shared_ptr<Gate> gate_;
  std::pair<Context, CancelFunc> closed_ = withCancel(Context::background());
};

// Datagrams the relayed path cannot carry are counted, by reason.
TEST_F(UdpHandlers, DroppedDatagramsAreCounted) {
  auto gate = std::make_shared<GatedSocket::Gate>();
  auto listener = std::make_shared<const PacketListener>(
      PacketListener{{}, [gate](Context) {
                       return [](std::shared_ptr<GatedSocket::Gate> g) -> Task<Result<PacketConnPtr>> {
                         co_return std::make_unique<GatedSocket>(std::move(g));
                       }(gate);
                     }});
  auto relayed = std::make_shared<UDPRelayHandler>(listener, tasks_);
  recorder_->inner = relayed;
  const UDPDrops before = udpDrops();
  const HostPort server{"192.0.2.7", 9000};
  send(app_, server, "first");
  ASSERT_TRUE(recorder_->waitConnected(0));
  // The sender holds "first" in its write; the queue then takes kSendQueue
  // more and drops the rest.
  ASSERT_EQ(gate->firstWrite.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const size_t extra = 3;
  for (size_t i = 0; i < UDPRelayHandler::kSendQueue + extra; ++i) send(app_, server, "more");
  EXPECT_EQ(udpDrops().queueFull - before.queueFull, extra);
  // Every send the socket refuses is counted too.
  gate->open.second();
  const uint64_t refused = UDPRelayHandler::kSendQueue + 1;
  for (int i = 0; i < 1000 && udpDrops().sendFailed - before.sendFailed < refused; ++i) settle();
  EXPECT_EQ(udpDrops().sendFailed - before.sendFailed, refused);
}

TEST_F(UdpHandlers, DnsHoldAndFlowOwnership) {
  auto relayed = std::make_shared<UDPRelayHandler>(newUdpListener(), tasks_);
  auto toggle = ToggleUDPHandler::create(relayed, false, tasks_);
  recorder_->inner = toggle;
  toggle->holdDNS(2s);
  EXPECT_TRUE(toggle->fallbackActive());
  std::string query("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);

  // Opened during the hold: the fallback answers, also after the hold.
  send(app_, dns_, query);
  ASSERT_TRUE(next());
  clock_->advance(3s);
  EXPECT_FALSE(toggle->fallbackActive());
  send(app_, dns_, query);
  auto again = next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload[2], 0x83);
  EXPECT_EQ(relayed->flowCount(), 0u);

  // A new DNS flow after the hold is relayed.
  send({"10.0.0.2", 40001}, {"127.0.0.1", 53}, query);
  for (int i = 0; i < 100 && relayed->flowCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(relayed->flowCount(), 1u);
}

TEST_F(UdpHandlers, FallbackClosesIdleFlowsItOpened) {
  std::atomic<bool> active{true};
  auto fallback = std::make_shared<DNSFallbackHandler>([&] { return active.load(); }, tasks_);
  send(app_, dns_, "first");
  send({"10.0.0.2", 40001}, dns_, "second");
  // Both flows are live before the clock moves: a flow still connecting
  // when its deadline is checked would not show what the timers did.
  auto own = recorder_->waitConnected(0);
  auto borrowed = recorder_->waitConnected(1);
  ASSERT_TRUE(own && borrowed);
  ASSERT_FALSE(blockOn(fallback->connect(own, dns_)));
  std::string q(12, '\0');
  EXPECT_FALSE(fallback->receiveTo(borrowed, st::bytes(q), dns_));  // opened elsewhere
  active = false;

  clock_->advance(3s);
  EXPECT_FALSE(fallback->receiveTo(own, st::bytes(q), dns_));  // moves its deadline to 8 s
  clock_->advance(2s);
  settle();
  EXPECT_EQ(own->state(), stack::UDPConn::State::Connected);
  EXPECT_EQ(borrowed->state(), stack::UDPConn::State::Connected);  // not ours, and the fallback is off
  EXPECT_EQ(fallback->idleEntries(), 1u);
  clock_->advance(3s);
  settle();
  EXPECT_EQ(own->state(), stack::UDPConn::State::Closed);
  EXPECT_EQ(fallback->idleEntries(), 0u);
}

class Listener final : public UDPReprobeListener {
 public:
  void OnUDPReprobed(bool supported) override {
    std::lock_guard lk(mu);
    results.push_back(supported);
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> results;
};

Task<bool> reprobeSays(bool result) { co_return result; }

TEST_F(UdpHandlers, RouteVerdicts) {
  struct Case {
    const char* name;
    bool useFallback, forcedOff;
    std::string reason;
    bool withReprobe;
    bool wantFallback, wantForced;
    const char* wantLog;  // nullptr: nothing logged
    bool wantReprobe;
  } cases[] = {
      {"no UDP on the new route", false, false, "hy2 route", true, true, true,
       "in-core re-dial: the new route carries no UDP - new UDP flows use the DNS fallback", false},
      {"no UDP, already on the fallback", true, false, "hy2 route", true, true, true,
       "UDP route: the route carries no UDP - UDP was already on the DNS fallback; re-probed when the route may carry "
       "it again",
       false},
      {"no UDP, already forced off", true, true, "hy2 route", true, true, true, nullptr, false},
      {"UDP may be back", true, true, "", true, true, false,
       "in-core re-dial: the new route may carry UDP again - re-probing it before UDP goes back on", true},
      {"UDP back without a re-probe", true, true, "", false, true, true, nullptr, false},
      {"UDP back, never forced off", true, false, "", true, true, false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    auto toggle =
        ToggleUDPHandler::create(std::make_shared<UDPRelayHandler>(newUdpListener(), tasks_), c.useFallback, tasks_);
    toggle->routeForcedOff.store(c.forcedOff);
    auto listener = std::make_shared<Listener>();
    toggle->setReprobeListener(listener);
    std::function<Task<bool>()> reprobe;
    if (c.withReprobe) reprobe = [] { return reprobeSays(true); };
    toggle->routeUDPVerdict(c.reason, reprobe);
    EXPECT_EQ(toggle->UseFallback.load(), c.wantFallback);
    EXPECT_EQ(toggle->routeForcedOff.load(), c.wantForced);
    auto records = sink_->records();
    if (c.wantLog) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.wantLog);
      if (!c.reason.empty()) {
        ASSERT_EQ(records[0].attrs.size(), 1u);
        EXPECT_EQ(records[0].attrs[0].key, "why");
        EXPECT_EQ(records[0].attrs[0].value, c.reason);
      }
    } else {
      EXPECT_TRUE(records.empty());
    }
    settle();
    std::unique_lock lk(listener->mu);
    listener->cv.wait_for(lk, std::chrono::seconds(c.wantReprobe ? 5 : 0), [&] { return !listener->results.empty(); });
    EXPECT_EQ(listener->results, c.wantReprobe ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

}  // namespace
}  // namespace lumarin::tun2socks
