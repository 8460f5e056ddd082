// The `singbox` transport's connections on a virtual clock: the early
// header (at open for server-speaks-first ports, after the 300 ms kick
// otherwise, with the first data when the application is quicker), the idle
// reaper of a half-closed flow, and the lazily opened UDP session (its
// 32-datagram queue, deadlines before the open, a failed open).
#include <gtest/gtest.h>

#include <deque>

#include "base/async.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"
#include "lumarin/config/singbox/sb_packet_conn.h"
#include "lumarin/config/singbox/sb_stream_conn.h"
#include "lumarin/config/singbox/sb_transport.h"

namespace lumarin::config {
namespace {

using namespace std::chrono_literals;
namespace ns = awg::netstack;

// The engine's protocol connection, played by the test: writes are
// recorded (a zero-length one is the header alone), reads wait for queued
// data.
struct FakeConn final : StreamConn {
  // The state sits behind a shared_ptr, so the test can still read the writes and feed reads after
  // the FakeConn is moved into the engine conn and destroyed.
  struct Shared {
    std::vector<size_t> writes;
    std::deque<std::vector<uint8_t>> incoming;
    bool closed = false;
    ns::Signal wake;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    // A local copy of the shared_ptr keeps the state alive for the whole coroutine, even if the
    // FakeConn goes away while it waits.
    std::shared_ptr<Shared> sh = s;
    for (;;) {
      if (sh->closed) co_return fail(closedConnError());
      if (!sh->incoming.empty()) {
        auto d = std::move(sh->incoming.front());
        sh->incoming.pop_front();
        // A queued chunk longer than buf is cut to buf's size, and its rest is dropped, not kept
        // for the next read.
        size_t n = std::min(d.size(), buf.size());
        std::copy_n(d.begin(), n, buf.begin());
        co_return n;
      }
      // The generation is read after the queue check and handed to wait(), so a notify that lands
      // between the check and the wait still wakes this read.
      uint64_t seen = sh->wake.generation();
      auto why = co_await sh->wake.wait(seen);
      if (why == ns::Signal::Wake::Cancelled) co_return fail(canceledError());
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    // Only the length is recorded. A 0 entry is the header sent alone, and 5 is the "hello" the
    // application writes.
    s->writes.push_back(buf.size());
    co_return buf.size();
  }
  Error close() override {
    s->closed = true;
    // Wakes any read blocked in wait() so that it sees closed and fails with closedConnError.
    s->wake.notifyAll();
    return {};
  }
  Task<Error> closeWrite() override { co_return Error{}; }
  Error closeRead() override { return {}; }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"127.0.0.1", 40000}; }
  HostPort remoteAddr() const override { return {"127.0.0.1", 443}; }
};

// A packet socket that records what it sends.
struct FakePacket final : PacketConn {
  // Shared so that an Opener can point the socket it builds at a list the test reads.
  std::shared_ptr<std::vector<HostPort>> sent = std::make_shared<std::vector<HostPort>>();
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t>) override { co_return fail(closedConnError()); }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    sent->push_back(dst);
    co_return buf.size();
  }
  Error close() override { return {}; }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"127.0.0.1", 5000}; }
};

struct Opener;

class SbConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock is installed before the transport is created, so every timer it arms runs
    // on virtual time.
    clock_ = std::make_shared<ManualClock>();
    Runtime::get().setClock(clock_);
    transport_ = SbTransport::create(SbState{}, "", {});
  }
  void TearDown() override {
    // Spawned readers are joined before the transport shuts down and the runtime is reset.
    readers_.join();
    blockOn(transport_->shutdown());
    transport_.reset();
    Runtime::get().resetForTests();
  }
  void settle() {
    // Twenty empty blockOn turns let queued tasks run; twenty is an assumed upper bound on the
    // hand-offs one step needs.
    for (int i = 0; i < 20; ++i) blockOn([]() -> Task<void> { co_return; }());
  }
  void advance(Duration d) {
    // Virtual time moves first and the settle follows, so any timer that came due runs its task
    // before the test checks.
    clock_->advance(d);
    settle();
  }
  SbPacketDeps opening(const Opener& o);
  std::unique_ptr<SbStreamConn> make(std::shared_ptr<FakeConn::Shared>& peer, bool defers = true) {
    auto inner = std::make_unique<FakeConn>();
    peer = inner->s;
    // `defers` is the EngineConn's flag for a protocol that holds its header. `peer` gets the
    // FakeConn's shared state before the conn is moved away.
    auto engine = std::make_unique<singbox::EngineConn>(std::move(inner), defers, nullptr, "m");
    return std::make_unique<SbStreamConn>(std::move(engine), transport_, nullptr, 0);
  }

  std::shared_ptr<ManualClock> clock_;
  SbTransportPtr transport_;
  TaskGroup readers_{"test readers"};
};

TEST_F(SbConnTest, TheHeaderLeavesAtOpenForServerSpeaksFirstPortsElseWithDataOrAfterTheKick) {
  struct Case {
    uint16_t port;
    bool marked;     // the flow is known to need it
    bool defers;     // the protocol holds its header
    bool appWrites;  // the application writes at 100 ms
    std::vector<size_t> atOpen, after1s;
  } cases[] = {
      {993, false, true, false, {0}, {0}}, {25, false, true, true, {0}, {0, 5}}, {443, true, true, false, {0}, {0}},
      {443, false, true, true, {}, {5}},   {443, false, true, false, {}, {0}},   {993, false, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " marked=" << c.marked << " writes=" << c.appWrites);
    std::shared_ptr<FakeConn::Shared> peer;
    auto conn = make(peer, c.defers);
    // armEarlyWrite returns an Error, so ASSERT_FALSE asserts that it succeeded.
    ASSERT_FALSE(blockOn(conn->armEarlyWrite(HostPort{"192.0.2.1", c.port}, c.marked)));
    EXPECT_EQ(peer->writes, c.atOpen);
    advance(100ms);
    if (c.appWrites) {
      const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
      auto n = blockOn(conn->write(hello));
      ASSERT_TRUE(n);
    }
    advance(1s);
    EXPECT_EQ(peer->writes, c.after1s);
    (void)conn->close();
  }
}

TEST_F(SbConnTest, AReadWaitsForTheKickSoTheRequestLeavesFirst) {
  std::shared_ptr<FakeConn::Shared> peer;
  auto conn = make(peer);
  ASSERT_FALSE(blockOn(conn->armEarlyWrite(HostPort{"192.0.2.1", 443}, false)));
  // The reply is already queued before any read, so only the kick can be holding the read back.
  peer->incoming.push_back({1, 2});
  auto got = std::make_shared<std::optional<size_t>>();
  readers_.spawn(
      [](SbStreamConn* c, std::shared_ptr<std::optional<size_t>> got) -> Task<void> {
        uint8_t buf[8];
        auto n = co_await c->read(buf);
        if (n) *got = *n;
      }(conn.get(), got),
      "a test reader");
  settle();
  EXPECT_FALSE(got->has_value()) << "the kick has not settled";
  // At the 300 ms kick the bare header is written, and only then is the 2-byte reply delivered.
  advance(300ms);
  EXPECT_EQ(peer->writes, std::vector<size_t>{0});
  EXPECT_EQ(*got, std::optional<size_t>(2));
  (void)conn->close();
}

TEST_F(SbConnTest, AHalfClosedFlowThatHearsNothingForFiveMinutesIsClosed) {
  std::shared_ptr<FakeConn::Shared> peer;
  auto conn = make(peer, false);
  // Only the write side is closed; the reaper starts counting from here.
  ASSERT_FALSE(blockOn(conn->closeWrite()));
  advance(200s);
  peer->incoming.push_back({1});
  uint8_t b[4];
  ASSERT_TRUE(blockOn(conn->read(b)));  // data at 200 s moves the reaper on
  // Data arrived at 200 s. After 299 s more (499 s in all) it is still open, and at 301 s past the
  // data it has been closed.
  advance(299s);
  EXPECT_FALSE(peer->closed);
  advance(2s);
  EXPECT_TRUE(peer->closed);
  EXPECT_TRUE(conn->closed());
}

// ---- the lazy UDP session ----

struct Opener {
  // Every field is a shared_ptr, so the copy captured in the deps and the test's own Opener share
  // the same state. open() counts its calls and blocks until finish() sets ready.
  std::shared_ptr<ns::Signal> go = std::make_shared<ns::Signal>();
  std::shared_ptr<bool> ready = std::make_shared<bool>(false);
  std::shared_ptr<Error> error = std::make_shared<Error>();
  std::shared_ptr<std::vector<HostPort>> sent;
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  static Task<Result<PacketConnPtr>> open(Opener o) {
    ++*o.calls;
    while (!*o.ready) {
      uint64_t seen = o.go->generation();
      if (co_await o.go->wait(seen) == ns::Signal::Wake::Cancelled) co_return fail(canceledError());
    }
    if (*o.error) co_return fail(*o.error);
    auto p = std::make_unique<FakePacket>();
    p->sent = o.sent;
    co_return PacketConnPtr(std::move(p));
  }
  void finish(Error e = {}) {
    *error = e;
    *ready = true;
    go->notifyAll();
  }
};

// A packet connection's deps: its open is o's, its tasks the transport's.
SbPacketDeps SbConnTest::opening(const Opener& o) {
  SbPacketDeps d;
  // The open function captures a copy of o, which shares o's state.
  d.open = [o](Context, HostPort) { return Opener::open(o); };
  // The session's tasks run in the transport's task group, so the transport's shutdown in TearDown
  // ends them.
  d.spawn = [this](Task<void> op, const char* what) { return transport_->tasks().spawn(std::move(op), what); };
  return d;
}

TEST_F(SbConnTest, DatagramsBeforeTheOpenQueueUpToThirtyTwoAndLeaveInOrder) {
  Opener o;
  o.sent = std::make_shared<std::vector<HostPort>>();
  SbPacketDeps d = opening(o);
  SbPacketConn conn(d);
  const uint8_t data[3] = {1, 2, 3};
  // Forty writes go to ports 1000 to 1039 while the open is still blocked. Each reports its 3
  // bytes, but only the first 32 queue.
  for (int i = 0; i < 40; ++i) {
    HostPort to{"::ffff:192.0.2.1", uint16_t(1000 + i)};
    auto n = blockOn(conn.writeTo(data, to));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u) << "a dropped datagram still reports its length";
  }
  settle();
  // Forty writes start one open, not one per datagram.
  EXPECT_EQ(*o.calls, 1);
  EXPECT_EQ(conn.pending(), kSbUDPQueue);
  o.finish();
  settle();
  ASSERT_EQ(o.sent->size(), kSbUDPQueue);
  // The IPv4-mapped address leaves as plain 192.0.2.1. The first datagram went to port 1000 and
  // the last kept one to 1031 (1000 + 31); the last 8 were dropped.
  EXPECT_EQ(o.sent->front(), (HostPort{"192.0.2.1", 1000}));
  EXPECT_EQ(o.sent->back().port, 1031);
  (void)conn.close();
}

TEST_F(SbConnTest, AReadBeforeAnOpenThatNeverEndsMeetsItsDeadline) {
  Opener o;
  SbPacketDeps d = opening(o);
  SbPacketConn conn(d);
  const uint8_t data[1] = {0};
  ASSERT_TRUE(blockOn(conn.writeTo(data, HostPort{"192.0.2.1", 53})));
  // The open never finishes, so only this deadline can end the read.
  conn.setReadDeadline(clock_->now() + 1s);
  auto got = std::make_shared<std::optional<Error>>();
  readers_.spawn(
      [](SbPacketConn* c, std::shared_ptr<std::optional<Error>> got) -> Task<void> {
        uint8_t buf[8];
        auto r = co_await c->readFrom(buf);
        *got = r ? Error{} : r.error();
      }(&conn, got),
      "a test reader");
  // At 999 ms the deadline hasn't passed. At 1001 ms the read fails with deadlineExceededError.
  advance(999ms);
  EXPECT_FALSE(got->has_value());
  advance(2ms);
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(is(**got, deadlineExceededError())) << (*got)->text();
  (void)conn.close();
}

TEST_F(SbConnTest, ASessionThatOutlivesItsTransportFailsCleanly) {
  // A transport separate from the fixture's, so it can be shut down and released within the test.
  auto t = SbTransport::create(SbState{}, "", {});
  auto pc = blockOn(t->listenPacket({}));
  ASSERT_TRUE(pc);
  blockOn(t->shutdown());
  t.reset();
  const uint8_t data[1] = {0};
  // The first write only queues the datagram and starts the open, so it succeeds even though the
  // transport is gone.
  ASSERT_TRUE(blockOn((*pc)->writeTo(data, HostPort{"192.0.2.1", 53})));
  settle();
  // After the open attempt has run, later writes fail with the transport-closed text.
  auto again = blockOn((*pc)->writeTo(data, HostPort{"192.0.2.1", 53}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "singbox: transport closed");
  (void)(*pc)->close();
}

TEST_F(SbConnTest, AFailedOpenFailsLaterWritesAndReadsWithItsError) {
  Opener o;
  SbPacketDeps d = opening(o);
  SbPacketConn conn(d);
  const uint8_t data[1] = {0};
  ASSERT_TRUE(blockOn(conn.writeTo(data, HostPort{"192.0.2.1", 53})));
  // The open fails after one datagram has been queued. Its error is kept, and the queued datagram
  // is dropped.
  o.finish(Error::make("no route"));
  settle();
  auto w = blockOn(conn.writeTo(data, HostPort{"192.0.2.1", 53}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "no route");
  uint8_t buf[4];
  auto r = blockOn(conn.readFrom(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no route");
  EXPECT_EQ(conn.pending(), 0u);
  (void)conn.close();
  // Once the conn is closed, its own closedConnError is returned, not the remembered open error.
  auto closed = blockOn(conn.writeTo(data, HostPort{"192.0.2.1", 53}));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), closedConnError()));
}

}  // namespace
}  // namespace lumarin::config
