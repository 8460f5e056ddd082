#include "stack/lwip_stack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>

#include "base/log.h"
#include "stack/stack_errors.h"
#include "stack/stack_internal.h"
#include "stack/stack_packets.h"
#include "stack/tcp_conn.h"
#include "stack/udp_conn.h"

namespace lumarin::stack {
namespace {

namespace pk = lumarin::stack::testing;
using pk::kAck;
using pk::kFin;
using pk::kPsh;
using pk::kRst;
using pk::kSyn;

constexpr auto kWait = std::chrono::seconds(10);

// Starts op on the loop; its result arrives in the future.
template <class T>
std::future<T> startOnLoop(Task<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  asio::co_spawn(Runtime::get().executor(), std::move(op), [p](std::exception_ptr ex, T v) {
    if (ex)
      p->set_exception(ex);
    else
      p->set_value(std::move(v));
  });
  return fut;
}

// Runs op on the loop and waits for it in real time; a hang fails the test.
template <class T>
T await(Task<T> op) {
  auto fut = startOnLoop(std::move(op));
  if (fut.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("operation did not complete");
  return fut.get();
}

// Lets posted work and what it posts in turn run.
void settle() {
  for (int i = 0; i < 10; ++i) drainLoop();
}

// Packets the stack sent towards the apps.
class Wire {
 public:
  void push(std::span<const uint8_t> bytes) {
    auto p = pk::parsePacket(bytes);
    if (!p) return;
    std::lock_guard lk(mu_);
    q_.push_back(std::move(*p));
    cv_.notify_all();
  }
  // The first packet that matches, removed from the wire.
  std::optional<pk::Packet> next(const std::function<bool(const pk::Packet&)>& match,
                                 std::chrono::milliseconds wait = kWait) {
    std::unique_lock lk(mu_);
    std::optional<pk::Packet> out;
    cv_.wait_for(lk, wait, [&] {
      for (auto it = q_.begin(); it != q_.end(); ++it) {
        if (match(*it)) {
          out = std::move(*it);
          q_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }
  bool any(const std::function<bool(const pk::Packet&)>& match) {
    std::lock_guard lk(mu_);
    for (auto& p : q_)
      if (match(p)) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pk::Packet> q_;
};

class Gate {
 public:
  void close() { closed_ = true; }
  bool isClosed() const { return closed_; }
  void open() {
    closed_ = false;
    n_.notifyAll();
  }
  Task<void> pass() {
    while (closed_) {
      uint64_t g = n_.generation();
      if (!closed_) break;
      co_await n_.wait(g);
    }
  }

 private:
  std::atomic<bool> closed_{false};
  detail::Notifier n_;
};

class TestTCPHandler final : public TCPConnHandler {
 public:
  struct Accepted {
    std::shared_ptr<TCPConn> conn;
    HostPort target;
  };
  Task<Error> handle(std::shared_ptr<TCPConn> conn, HostPort target) override {
    {
      std::lock_guard lk(mu_);
      accepted_.push_back({conn, target});
      cv_.notify_all();
    }
    co_await gate.pass();
    co_return result;
  }
  Accepted next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWait, [&] { return !accepted_.empty(); })) throw std::runtime_error("no connection");
    auto a = accepted_.front();
    accepted_.pop_front();
    return a;
  }
  Gate gate;
  Error result;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Accepted> accepted_;
};

class TestUDPHandler final : public UDPConnHandler {
 public:
  struct Datagram {
    std::shared_ptr<UDPConn> conn;
    std::string data;
    HostPort target;
  };
  Task<Error> connect(std::shared_ptr<UDPConn>, HostPort target) override {
    connects++;
    connectTarget = target;
    co_await gate.pass();
    co_return result;
  }
  Error receiveTo(const std::shared_ptr<UDPConn>& conn, std::span<const uint8_t> data,
                  const HostPort& target) override {
    if (echoFromTask) {
      // As a DNS fallback answers: from a task of its own.
      tasks.spawn(echo(conn, pk::text(data), target), "test udp echo");
    }
    std::lock_guard lk(mu_);
    got_.push_back({conn, pk::text(data), target});
    cv_.notify_all();
    return {};
  }
  std::vector<Datagram> wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return got_.size() >= n; });
    return {got_.begin(), got_.end()};
  }
  void forget() {
    std::lock_guard lk(mu_);
    got_.clear();
  }
  static Task<void> echo(std::shared_ptr<UDPConn> conn, std::string data, HostPort from) {
    (void)conn->writeFrom(pk::bytes(data), from);
    co_return;
  }
  bool echoFromTask = false;
  TaskGroup tasks{"test udp echo"};
  Gate gate;
  Error result;
  std::atomic<int> connects{0};
  HostPort connectTarget;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> got_;
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    Runtime::get().setClock(clock_);
    sink_ = std::make_shared<log::MemorySink>(log::Level::Info);
    log::setSinks({sink_});
    registerOutputFn([this](std::span<const uint8_t> p) -> Result<size_t> {
      wire_.push(p);
      return p.size();
    });
    registerTCPConnHandler(tcp_);
    registerUDPConnHandler(udp_);
    stack_ = newStack();
  }
  void TearDown() override {
    if (stack_) stack_->close();
    udp_->tasks.join();
    settle();
    registerTCPConnHandler(nullptr);
    registerUDPConnHandler(nullptr);
    udp_->forget();
    registerOutputFn(nullptr);
    log::setSinks({});
  }

  static std::shared_ptr<LWIPStack> newStack() {
    auto s = newLWIPStack();
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }

  void in(const std::vector<uint8_t>& packet) {
    auto r = stack_->write(packet);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(*r, packet.size());
  }

  void advance(Duration d, Duration step = std::chrono::seconds(1)) {
    for (Duration done{}; done < d; done += step) {
      clock_->advance(std::min(step, d - done));
      settle();
    }
  }

  // The app's side of one TCP connection.
  struct App {
    StackTest& t;
    HostPort self, dst;
    uint32_t seq = 1000;  // next sequence number to send
    uint32_t ack = 0;     // next sequence number expected from the stack

    void send(uint8_t flags, std::string_view payload = {}, uint16_t window = 65535) {
      pk::TcpSegment s{self, dst, seq, ack, flags, window};
      s.payload = pk::bytes(payload);
      t.in(pk::buildTcp(s));
      seq += static_cast<uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
    }
    std::optional<pk::Packet> expect(uint8_t flags, std::chrono::milliseconds wait = kWait) {
      return t.wire_.next(
          [&](const pk::Packet& p) {
            return p.proto == 6 && p.src == dst && p.dst == self && (p.flags & flags) == flags;
          },
          wait);
    }
    // Opens the connection; returns what the handler got.
    TestTCPHandler::Accepted open(std::optional<uint8_t> wscale = std::nullopt) {
      pk::TcpSegment syn{self, dst, seq, 0, kSyn, 65535, 1460};
      syn.wscale = wscale;
      t.in(pk::buildTcp(syn));
      seq++;
      auto synack = expect(kSyn | kAck);
      if (!synack) throw std::runtime_error("no SYN-ACK");
      ack = synack->seq + 1;
      send(kAck);
      auto acc = t.tcp_->next();
      // lwIP keeps one refused segment while the handler runs and drops
      // later ones (the app would retransmit them): let it finish first.
      if (!t.tcp_->gate.isClosed() && !t.tcp_->result) {
        auto until = std::chrono::steady_clock::now() + kWait;
        while (acc.conn->state() == TCPConn::State::Connecting && std::chrono::steady_clock::now() < until) settle();
      }
      return acc;
    }
    // Collects n bytes of data from the stack, acknowledging each segment.
    std::string receive(size_t n) {
      std::string got;
      while (got.size() < n) {
        auto p = t.wire_.next(
            [&](const pk::Packet& p) { return p.proto == 6 && p.src == dst && p.dst == self && !p.payload.empty(); });
        if (!p) break;
        if (p->seq != ack) continue;  // a retransmission
        got += pk::text(p->payload);
        ack += static_cast<uint32_t>(p->payload.size());
        send(kAck);
      }
      return got;
    }
  };

  // Every app connection gets a source port of its own, so that no test
  // meets a pcb an earlier one left in TIME_WAIT.
  App app(std::string self, std::string dst, uint16_t dport) {
    static std::atomic<uint16_t> nextPort{20000};
    return App{*this, {std::move(self), nextPort++}, {std::move(dst), dport}};
  }

  static std::string readSome(TCPConn& c) {
    std::vector<uint8_t> buf(65536);
    auto r = await(c.read(buf));
    if (!r) throw std::runtime_error(r.error().text());
    return pk::text(std::span(buf).first(*r));
  }
  static std::string readN(TCPConn& c, size_t n) {
    std::string out;
    while (out.size() < n) out += readSome(c);
    return out;
  }
  static Error readError(TCPConn& c) {
    std::vector<uint8_t> buf(4096);
    auto r = await(c.read(buf));
    return r ? Error{} : r.error();
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<log::MemorySink> sink_;
  Wire wire_;
  std::shared_ptr<TestTCPHandler> tcp_ = std::make_shared<TestTCPHandler>();
  std::shared_ptr<TestUDPHandler> udp_ = std::make_shared<TestUDPHandler>();
  std::shared_ptr<LWIPStack> stack_;
};

TEST_F(StackTest, InputIsCheckedBeforeTheStack) {
  struct Case {
    std::vector<uint8_t> packet;
    const char* err;
  };
  std::vector<uint8_t> v4(9, 0), v6(6, 0), v5(40, 0);
  v4[0] = 0x45;
  v6[0] = 0x60;
  v5[0] = 0x50;
  Case cases[] = {{v4, "short IPv4 packet"}, {v6, "short IPv6 packet"}, {v5, "unknown IP version"}};
  for (auto& c : cases) {
    auto r = stack_->write(c.packet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_EQ(stack_->write({}).value_or(99), 0u);

  uint64_t gen = detail::state().generation.load();
  stack_->close();
  stack_->close();  // once only
  EXPECT_EQ(detail::state().generation.load(), gen + 1);
  auto r = stack_->write(v5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stack closed");
}

TEST_F(StackTest, OutputFunctionRegistration) {
  auto fn = currentOutputFn();
  uint8_t b[1] = {0};
  EXPECT_EQ(fn(b).value_or(0), 1u);  // the fixture's
  registerOutputFn(nullptr);
  auto r = currentOutputFn()(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "output function not set");
}

TEST_F(StackTest, GuardStatsLine) {
  std::regex shape(
      "tcpconn guards: writeMid=\\d+ writeNil=\\d+ closeWrite=\\d+ refusedSkip=\\d+ abortFreed=\\d+ "
      "closeFreed=\\d+ rxClosedFree=\\d+ udpStaleGen=\\d+ idleHalfClose=\\d+ recvStall=\\d+ timeWaitFree=\\d+ "
      "ownedFree=\\d+ stalePcb=\\d+ orphanPcb=\\d+ flowReset=\\d+");
  uint64_t before = detail::guards().recvStall.load();
  detail::guards().recvStall += 7;
  std::string line = guardStats();
  detail::guards().recvStall -= 7;
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_NE(line.find("recvStall=" + std::to_string(before + 7) + " "), std::string::npos) << line;
}

class StackFamilies : public StackTest, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(StackFamilies, AcceptAndDataBothWays) {
  auto [self, dst] = GetParam();
  App a = app(self, dst, 443);
  auto acc = a.open();
  EXPECT_EQ(acc.target, (HostPort{dst, 443}));
  EXPECT_EQ(acc.conn->remoteAddr(), (HostPort{dst, 443}));
  EXPECT_EQ(acc.conn->localAddr(), a.self);
  EXPECT_EQ(a.self.host, self);

  a.send(kAck | kPsh, "hello ");
  a.send(kAck | kPsh, "stack");
  EXPECT_EQ(readN(*acc.conn, 11), "hello stack");

  auto w = await(acc.conn->write(pk::bytes("from upstream")));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 13u);
  EXPECT_EQ(a.receive(13), "from upstream");
}

INSTANTIATE_TEST_SUITE_P(Families, StackFamilies,
                         ::testing::Values(std::pair{"10.0.0.2", "93.184.216.34"},
                                           std::pair{"fd00::2", "2001:db8::7"}));

TEST_F(StackTest, AppFinThenOurFin) {
  App a = app("10.0.0.2", "198.18.0.1", 80);
  auto c = a.open().conn;
  a.send(kAck | kPsh, "request");
  a.send(kAck | kFin);
  EXPECT_EQ(readN(*c, 7), "request");
  EXPECT_TRUE(is(readError(*c), eofError()));
  EXPECT_EQ(c->state(), TCPConn::State::ReceiveClosed);

  // The other direction stays open.
  ASSERT_TRUE(await(c->write(pk::bytes("response"))));
  EXPECT_EQ(a.receive(8), "response");
  EXPECT_FALSE(await(c->closeWrite()));
  auto fin = a.expect(kFin);
  ASSERT_TRUE(fin);
  a.ack = fin->seq + 1;
  a.send(kAck);
  settle();
  EXPECT_GE(c->state(), TCPConn::State::Closed);
}

// A relay waits on a quiet connection with no buffer: the wait ends when
// data comes (and leaves it for the read) and, with nothing left to read, at
// once at the app's FIN.
TEST_F(StackTest, WaitReadableEndsOnDataAndAtTheEnd) {
  App a = app("10.0.0.2", "198.18.0.1", 80);
  auto c = a.open().conn;
  auto waiting = startOnLoop(c->waitReadable());
  // A segment without data leaves it waiting.
  a.send(kAck);
  settle();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  a.send(kAck | kPsh, "request");
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(readN(*c, 7), "request");
  a.send(kAck | kFin);
  EXPECT_FALSE(await(c->waitReadable()));
  EXPECT_TRUE(is(readError(*c), eofError()));
}

// A client that reuses its port while the stack still holds the old
// connection in TIME_WAIT gets a new connection at once, not the old one's
// ACK (which would cost it a reset and a SYN retransmission a second later).
TEST_F(StackTest, ASynOnAPortInTimeWaitOpensANewConnection) {
  App a = app("10.0.0.2", "198.18.0.1", 80);
  auto old = a.open().conn;
  EXPECT_FALSE(await(old->closeWrite()));
  auto fin = a.expect(kFin);
  ASSERT_TRUE(fin);
  a.ack = fin->seq + 1;
  a.send(kAck | kFin);  // the app closes too: the stack's side waits in TIME_WAIT
  ASSERT_TRUE(a.expect(kAck));
  settle();

  App again{*this, a.self, a.dst};
  again.seq = a.seq + 100000;  // a fresh start past the old connection, inside its window
  TestTCPHandler::Accepted fresh;
  ASSERT_NO_THROW(fresh = again.open());
  ASSERT_TRUE(fresh.conn);
  EXPECT_NE(fresh.conn, old);
  again.send(kAck | kPsh, "hello");
  EXPECT_EQ(readN(*fresh.conn, 5), "hello");

  // Once TIME_WAIT runs out the stack forgets the tuple altogether: a SYN
  // from before the old connection's sequence space (which TIME_WAIT would
  // have answered with its ACK) now opens a connection too.
  EXPECT_FALSE(await(fresh.conn->closeWrite()));
  auto fin2 = again.expect(kFin);
  ASSERT_TRUE(fin2);
  again.ack = fin2->seq + 1;
  again.send(kAck | kFin);
  ASSERT_TRUE(again.expect(kAck));
  advance(std::chrono::seconds(5), std::chrono::milliseconds(250));  // lwIP's timers tick at 250 ms
  App late{*this, a.self, a.dst};
  late.seq = a.seq - 500000;
  TestTCPHandler::Accepted third;
  ASSERT_NO_THROW(third = late.open());
  late.send(kAck | kPsh, "again");
  EXPECT_EQ(readN(*third.conn, 5), "again");
}

TEST_F(StackTest, OurFinThenAppKeepsSending) {
  App a = app("10.0.0.2", "198.18.0.1", 80);
  auto c = a.open().conn;
  EXPECT_FALSE(c->closeWriteNow());
  auto fin = a.expect(kFin);
  ASSERT_TRUE(fin);
  a.ack = fin->seq + 1;
  a.send(kAck);
  EXPECT_EQ(c->state(), TCPConn::State::WriteClosed);
  auto w = await(c->write(pk::bytes("late")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), closedPipeError()));

  a.send(kAck | kPsh, "upload");
  a.send(kAck | kFin);
  EXPECT_EQ(readN(*c, 6), "upload");
  EXPECT_TRUE(is(readError(*c), eofError()));
}

TEST_F(StackTest, AppResetFailsReadsAndCallsHooks) {
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto c = a.open().conn;
  std::promise<Error> early;
  auto unregisterEarly = c->onReset([&](Error e) { early.set_value(e); });
  uint64_t resets = detail::guards().flowReset.load();

  a.send(kRst | kAck);
  Error e = readError(*c);
  EXPECT_TRUE(isErrno(e, ECONNRESET)) << e.text();
  EXPECT_TRUE(is(e, appResetError()));
  EXPECT_EQ(e.text(), "connection reseted: the app's tcp flow was reset: connection reset by peer");
  EXPECT_EQ(detail::guards().flowReset.load(), resets + 1);
  auto f = early.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(is(f.get(), appResetError()));
  EXPECT_FALSE(unregisterEarly());  // the hook was taken when it ran

  std::promise<Error> late;
  auto unregisterLate = c->onReset([&](Error e) { late.set_value(e); });
  auto lf = late.get_future();
  ASSERT_EQ(lf.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(is(lf.get(), appResetError()));
  EXPECT_FALSE(unregisterLate());
}

TEST_F(StackTest, UnregisteredResetHookIsNotCalled) {
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto c = a.open().conn;
  std::atomic<int> calls{0};
  auto unregister = c->onReset([&](Error) { calls++; });
  EXPECT_TRUE(unregister());
  EXPECT_FALSE(unregister());
  a.send(kRst | kAck);
  settle();
  EXPECT_EQ(calls.load(), 0);
}

// The app keeps sending after the relay stopped reading: lwIP's receive side
// is shut, and when lwIP later frees that pcb on its own, the connection
// learns it through the notified free instead of holding a dangling pcb.
TEST_F(StackTest, PcbFreedByLwipAfterReceiveShutIsReported) {
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto c = a.open().conn;
  uint64_t freed = detail::guards().rxClosedFree.load();
  a.send(kAck | kPsh, "unread");
  settle();
  EXPECT_FALSE(c->closeRead());
  a.send(kAck | kFin);
  settle();
  EXPECT_EQ(c->state(), TCPConn::State::ReceiveClosed);
  EXPECT_FALSE(c->closeWriteNow());
  auto fin = a.expect(kFin);
  ASSERT_TRUE(fin);
  a.ack = fin->seq + 1;
  a.send(kAck);
  settle();
  EXPECT_EQ(detail::guards().rxClosedFree.load(), freed + 1);
  EXPECT_EQ(c->state(), TCPConn::State::Errored);
  EXPECT_TRUE(sink_->contains("T2SGUARD r4 rx-closed silent-free notified (double free averted)"));
}

TEST_F(StackTest, HandlerErrorResetsTheApp) {
  tcp_->result = Error::make("dial failed");
  App a = app("10.0.0.2", "198.18.0.1", 443);
  a.open();
  EXPECT_TRUE(a.expect(kRst));
}

TEST_F(StackTest, DataBeforeHandleReturnsIsDeliveredAfter) {
  tcp_->gate.close();
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto acc = a.open();
  a.send(kAck | kPsh, "early bytes");
  settle();
  EXPECT_EQ(acc.conn->state(), TCPConn::State::Connecting);
  tcp_->gate.open();
  EXPECT_EQ(readN(*acc.conn, 11), "early bytes");
  EXPECT_EQ(acc.conn->state(), TCPConn::State::Connected);
}

TEST_F(StackTest, LargeWriteCompletesInSeveralPasses) {
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto c = a.open(7).conn;
  std::string big(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto data = pk::bytes(big);
  auto p = std::make_shared<std::promise<Result<size_t>>>();
  auto fut = p->get_future();
  asio::co_spawn(Runtime::get().executor(), c->write(data),
                 [p](std::exception_ptr, Result<size_t> r) { p->set_value(std::move(r)); });
  // The app's window (scaled by 2^7) is far larger than the send buffer:
  // the write has to wait for acknowledgements to make room.
  std::string got = a.receive(big.size());
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big.size());
  EXPECT_TRUE(got == big);
}

// Unread data holds back the app's window instead of blocking the stack:
// the window shrinks by what waits and reopens as it is read, while other
// flows carry on.
TEST_F(StackTest, UnreadDataClosesTheWindowNotTheStack) {
  App slow = app("10.0.0.2", "198.18.0.1", 443);
  auto c = slow.open(0).conn;
  std::string chunk(1400, 'q');
  for (int i = 0; i < 10; ++i) slow.send(kAck | kPsh, chunk);
  clock_->advance(std::chrono::milliseconds(300));  // the delayed ACK
  settle();
  auto acked =
      wire_.next([&](const pk::Packet& p) { return p.dst == slow.self && (p.flags & kAck) && p.ack == slow.seq; });
  ASSERT_TRUE(acked);
  const uint32_t full = 128 * 1460;  // the receive window, advertised in units of 2^7
  EXPECT_EQ(acked->window, (full - 14000) >> 7);

  App other = app("10.0.0.3", "198.18.0.1", 443);
  auto c2 = other.open().conn;
  other.send(kAck | kPsh, "still flowing");
  EXPECT_EQ(readN(*c2, 13), "still flowing");

  EXPECT_EQ(readN(*c, 14000), std::string(14000, 'q'));
  auto update =
      wire_.next([&](const pk::Packet& p) { return p.dst == slow.self && (p.flags & kAck) && p.window == full >> 7; });
  EXPECT_TRUE(update);
}

TEST_F(StackTest, StalledReceiveResetsTheFlowAfter30s) {
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto c = a.open().conn;
  uint64_t stalls = detail::guards().recvStall.load();
  a.send(kAck | kPsh, "nobody reads this");
  advance(std::chrono::seconds(27));
  EXPECT_FALSE(wire_.any([&](const pk::Packet& p) { return p.dst == a.self && (p.flags & kRst); }));
  EXPECT_EQ(detail::guards().recvStall.load(), stalls);

  advance(std::chrono::seconds(6));
  EXPECT_TRUE(a.expect(kRst));
  EXPECT_EQ(detail::guards().recvStall.load(), stalls + 1);
  Error e = readError(*c);
  EXPECT_TRUE(is(e, stallError())) << e.text();
  EXPECT_TRUE(is(e, appResetError()));
  EXPECT_EQ(e.text(),
            "tcp receive stalled: the upstream stopped accepting data: the app's tcp flow was reset: connection reset "
            "by peer");
  EXPECT_TRUE(sink_->contains("T2SGUARD r2 recv-stall: lwIP thread unwedged, stalled flow reset"));
}

TEST_F(StackTest, ReadingKeepsTheStallGuardAway) {
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto c = a.open().conn;
  uint64_t stalls = detail::guards().recvStall.load();
  for (int i = 0; i < 4; ++i) {
    a.send(kAck | kPsh, "tick");
    advance(std::chrono::seconds(20));
    EXPECT_EQ(readN(*c, 4), "tick");
  }
  EXPECT_EQ(detail::guards().recvStall.load(), stalls);
  EXPECT_EQ(c->state(), TCPConn::State::Connected);
}

TEST_F(StackTest, IdleHalfClosedConnectionIsReapedAfter300s) {
  App a = app("10.0.0.2", "198.18.0.1", 443);
  auto c = a.open().conn;
  uint64_t reaped = detail::guards().idleHalfClose.load();
  ASSERT_FALSE(c->closeWriteNow());
  auto fin = a.expect(kFin);
  ASSERT_TRUE(fin);
  a.ack = fin->seq + 1;
  a.send(kAck);

  // Data from the app counts as activity.
  advance(std::chrono::seconds(200), std::chrono::seconds(5));
  a.send(kAck | kPsh, "still here");
  EXPECT_EQ(readN(*c, 10), "still here");
  advance(std::chrono::seconds(290), std::chrono::seconds(5));
  EXPECT_EQ(c->state(), TCPConn::State::WriteClosed);
  EXPECT_EQ(detail::guards().idleHalfClose.load(), reaped);

  advance(std::chrono::seconds(20), std::chrono::seconds(5));
  EXPECT_TRUE(a.expect(kRst));
  EXPECT_EQ(detail::guards().idleHalfClose.load(), reaped + 1);
  EXPECT_GE(c->state(), TCPConn::State::Closed);
  EXPECT_TRUE(sink_->contains("T2SGUARD idle half-closed strand reaped (upstream conn release unblocked)"));
}

TEST_F(StackTest, MissingHandlersDropFlowsWithALogLine) {
  registerTCPConnHandler(nullptr);
  registerUDPConnHandler(nullptr);
  App a = app("10.0.0.2", "198.18.0.1", 443);
  pk::TcpSegment syn{a.self, a.dst, a.seq, 0, kSyn, 65535, 1460};
  in(pk::buildTcp(syn));
  a.seq++;
  auto synack = a.expect(kSyn | kAck);
  ASSERT_TRUE(synack);
  a.ack = synack->seq + 1;
  a.send(kAck);
  EXPECT_TRUE(a.expect(kRst));
  EXPECT_TRUE(sink_->contains("must register a TCP connection handler"));

  in(pk::buildUdp({"10.0.0.2", 5353}, {"198.18.0.1", 53}, pk::bytes("query")));
  EXPECT_TRUE(sink_->contains("must register a UDP connection handler"));
}

TEST_F(StackTest, UdpFlowQueuesEarlyDatagramsAndReplies) {
  udp_->gate.close();
  HostPort appAddr{"10.0.0.2", 5353}, dns{"198.18.0.53", 53};
  for (std::string q : {"one", "two", "three"}) in(pk::buildUdp(appAddr, dns, pk::bytes(q)));
  settle();
  EXPECT_EQ(udp_->connects.load(), 1);  // one flow per source address
  EXPECT_EQ(udp_->connectTarget, dns);
  EXPECT_TRUE(udp_->wait(0).empty());
  udp_->gate.open();
  auto got = udp_->wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "one");
  EXPECT_EQ(got[1].data, "two");
  EXPECT_EQ(got[2].data, "three");
  EXPECT_EQ(got[0].target, dns);
  auto conn = got[0].conn;
  EXPECT_EQ(conn->localAddr(), appAddr);

  in(pk::buildUdp(appAddr, {"198.18.0.54", 53}, pk::bytes("four")));
  got = udp_->wait(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].target, (HostPort{"198.18.0.54", 53}));
  EXPECT_EQ(got[3].conn, conn);

  auto w = conn->writeFrom(pk::bytes("answer"), dns);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, 6u);
  auto reply = wire_.next([&](const pk::Packet& p) { return p.proto == 17; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, dns);
  EXPECT_EQ(reply->dst, appAddr);
  EXPECT_EQ(pk::text(reply->payload), "answer");

  EXPECT_FALSE(conn->close());
  auto closed = conn->writeFrom(pk::bytes("late"), dns);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connection closed");
  in(pk::buildUdp(appAddr, dns, pk::bytes("again")));
  settle();
  EXPECT_EQ(udp_->connects.load(), 2);  // a new flow
}

// Queued datagrams reach a handler that answers from a task of its own
// without waiting for the stack lock its caller holds.
TEST_F(StackTest, UdpHandlerAnswersQueuedDatagramsFromItsOwnTask) {
  udp_->echoFromTask = true;
  udp_->gate.close();
  HostPort appAddr{"10.0.0.9", 7000}, dns{"198.18.0.53", 53};
  in(pk::buildUdp(appAddr, dns, pk::bytes("q1")));
  in(pk::buildUdp(appAddr, dns, pk::bytes("q2")));
  settle();
  udp_->gate.open();
  for (const char* want : {"q1", "q2"}) {
    auto reply = wire_.next([&](const pk::Packet& p) { return p.proto == 17 && pk::text(p.payload) == want; });
    ASSERT_TRUE(reply) << want;
    EXPECT_EQ(reply->src, dns);
    EXPECT_EQ(reply->dst, appAddr);
  }
}

TEST_F(StackTest, UdpWriteBeforeConnectAndAfterStackRestart) {
  udp_->gate.close();
  HostPort appAddr{"fd00::2", 6000}, peer{"2001:db8::9", 443};
  in(pk::buildUdp(appAddr, peer, pk::bytes("x")));
  settle();
  // The flow exists (its connect is running) but cannot reply yet.
  std::shared_ptr<UDPConn> conn;
  {
    std::lock_guard lk(detail::state().udpMu);
    auto it = detail::state().udp.find(appAddr.str());
    ASSERT_NE(it, detail::state().udp.end());
    conn = it->second;
  }
  auto early = conn->writeFrom(pk::bytes("r"), peer);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "not connected");
  udp_->gate.open();
  ASSERT_EQ(udp_->wait(1).size(), 1u);
  ASSERT_TRUE(conn->writeFrom(pk::bytes("r"), peer));
  EXPECT_TRUE(wire_.next([&](const pk::Packet& p) { return p.proto == 17 && p.dst == appAddr; }));

  // A flow born before the last stack close must not send through a pcb
  // that close freed.
  uint64_t stale = detail::guards().udpStaleGen.load();
  stack_->close();
  stack_ = newStack();
  std::shared_ptr<UDPConn> old = conn;
  auto w = old->writeFrom(pk::bytes("r"), peer);
  ASSERT_FALSE(w);
  EXPECT_EQ(old->state(), UDPConn::State::Closed);
  EXPECT_EQ(w.error().text(), "lwip stack closed");
  EXPECT_EQ(detail::guards().udpStaleGen.load(), stale + 1);
  EXPECT_TRUE(sink_->contains("T2SGUARD r5 stale-gen udp write refused (freed-pcb send averted)"));
}

}  // namespace
}  // namespace lumarin::stack
