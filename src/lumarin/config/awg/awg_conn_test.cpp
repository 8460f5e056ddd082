// The `awg` transport's connection rules on a virtual clock: drain-close and
// its limits, the idle reaper, flush-close, half-closes of direct
// connections, lazy deadlines, the family choice and the key registry.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/async.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"
#include "lumarin/config/awg/awg_key_registry.h"
#include "lumarin/config/awg/awg_packet_conn.h"
#include "lumarin/config/awg/awg_stream_conn.h"
#include "lumarin/config/awg/awg_transport.h"

namespace lumarin::config {
namespace {

using namespace std::chrono_literals;
namespace ns = awg::netstack;

// A stream connection whose peer the test plays: queued data, EOF, and
// deadlines on the runtime's clock.
struct FakeConn final : StreamConn {
  struct Shared {
    std::deque<std::vector<uint8_t>> incoming;
    bool eof = false, closed = false, readClosed = false;
    int closeWrites = 0;
    std::optional<TimePoint> readDeadline;
    ns::Signal wake;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    std::shared_ptr<Shared> sh = s;
    for (;;) {
      if (sh->closed) co_return fail(closedConnError());
      if (!sh->incoming.empty()) {
        auto d = std::move(sh->incoming.front());
        sh->incoming.pop_front();
        size_t n = std::min(d.size(), buf.size());
        std::copy_n(d.begin(), n, buf.begin());
        co_return n;
      }
      if (sh->eof) co_return fail(eofError());
      if (sh->readDeadline && Runtime::get().clock().now() >= *sh->readDeadline) co_return fail(timeoutError());
      uint64_t seen = sh->wake.generation();
      auto why = co_await sh->wake.wait(seen, sh->readDeadline);
      if (why == ns::Signal::Wake::Cancelled) co_return fail(canceledError());
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { co_return buf.size(); }
  Error close() override {
    s->closed = true;
    s->wake.notifyAll();
    return {};
  }
  Task<Error> closeWrite() override {
    ++s->closeWrites;
    co_return Error{};
  }
  Error closeRead() override {
    s->readClosed = true;
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override {
    s->readDeadline = t;
    s->wake.notifyAll();
  }
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"10.66.0.2", 40000}; }
  HostPort remoteAddr() const override { return {"10.66.0.1", 80}; }
};

struct FakeView final : AWGSendView {
  ns::SendState st{false, false, 0, true};
  std::function<void()> fn;
  ns::SendState state() const override { return st; }
  std::shared_ptr<void> watch(std::function<void()> f) override {
    fn = std::move(f);
    return std::make_shared<int>(0);
  }
  void progress() {
    if (fn) fn();
  }
};

class AWGConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    Runtime::get().setClock(clock_);
    host_ = std::make_shared<AWGFlowHost>(nullptr, nullptr);
  }
  void TearDown() override {
    blockOn(host_->tasks().shutdown());
    host_.reset();
    Runtime::get().resetForTests();
  }
  // Lets the loop run what is due (posted timers, woken coroutines).
  void settle() {
    for (int i = 0; i < 20; ++i) blockOn([]() -> Task<void> { co_return; }());
  }
  void advance(Duration d) {
    clock_->advance(d);
    settle();
  }
  // Runs fn on the loop, where the connection's operations run, and lets
  // what it started get going before the test moves the clock.
  template <class F>
  void onLoop(F fn) {
    blockOn([](F f) -> Task<void> {
      f();
      co_return;
    }(std::move(fn)));
    settle();
  }
  // A transport connection: flow admitted, with the fake peer and view.
  std::unique_ptr<AWGStreamConn> make(std::shared_ptr<FakeConn::Shared>& peer, std::shared_ptr<FakeView>& view) {
    auto inner = std::make_unique<FakeConn>();
    peer = inner->s;
    view = std::make_shared<FakeView>();
    host_->admitFlow();
    return std::make_unique<AWGStreamConn>(std::move(inner), host_, view);
  }

  std::shared_ptr<ManualClock> clock_;
  AWGFlowHostPtr host_;
};

TEST_F(AWGConnTest, BothHalfClosesDrainUntilOurFinIsAcknowledged) {
  std::shared_ptr<FakeConn::Shared> peer;
  std::shared_ptr<FakeView> view;
  auto c = make(peer, view);
  ASSERT_FALSE(blockOn(c->closeWrite()));
  EXPECT_EQ(peer->closeWrites, 1);
  onLoop([&] { peer->incoming.push_back({1, 2, 3}); });  // the peer still sends: consumed, never refused
  onLoop([&] { ASSERT_FALSE(c->closeRead()); });
  EXPECT_FALSE(peer->readClosed) << "with a send view the read side stays open for the discard reader";
  c.reset();  // the caller may drop it: the drain owns the connection now
  advance(1s);
  EXPECT_TRUE(peer->incoming.empty()) << "the discard reader took the peer's data";
  EXPECT_FALSE(peer->closed);
  EXPECT_EQ(host_->flows(), 1);
  onLoop([&] {
    view->st.ourSideFinished = true;
    view->progress();
  });
  EXPECT_TRUE(peer->closed);
  EXPECT_EQ(host_->flows(), 0);
}

TEST_F(AWGConnTest, DrainEndsThirtySecondsAfterTheLastProgressOrAtFiveMinutes) {
  struct Case {
    Duration progressEvery;  // 0: never
    Duration openAt, closedBy;
  } cases[] = {
      {0s, 29s, 31s},     // no acknowledgement moves: 30 s
      {20s, 290s, 301s},  // progress every 20 s: the 300 s limit
  };
  for (const Case& k : cases) {
    std::shared_ptr<FakeConn::Shared> peer;
    std::shared_ptr<FakeView> view;
    auto c = make(peer, view);
    (void)blockOn(c->closeWrite());
    onLoop([&] { (void)c->closeRead(); });
    Duration t = 0s;
    auto step = [&](Duration until) {
      while (t < until) {
        advance(1s);
        t += 1s;
        if (k.progressEvery > 0s && t % k.progressEvery == 0s) {
          onLoop([&] {
            view->st.ackProgress += 1000;
            view->progress();
          });
        }
      }
    };
    step(k.openAt);
    EXPECT_FALSE(peer->closed) << formatDuration(k.openAt);
    step(k.closedBy);
    EXPECT_TRUE(peer->closed) << formatDuration(k.closedBy);
    EXPECT_TRUE(c->drained());
  }
}

TEST_F(AWGConnTest, ThePeersEndAndOurFinishedSideEndTheDrainAtOnce) {
  for (int which = 0; which < 2; ++which) {
    std::shared_ptr<FakeConn::Shared> peer;
    std::shared_ptr<FakeView> view;
    auto c = make(peer, view);
    if (which == 0) {
      view->st.ourSideFinished = true;
    } else {
      view->st.peerClosed = true;
      peer->eof = true;
    }
    (void)blockOn(c->closeWrite());
    onLoop([&] { (void)c->closeRead(); });
    advance(10ms);
    EXPECT_TRUE(peer->closed) << which;
  }
}

TEST_F(AWGConnTest, TheIdleReaperReleasesAHalfClosedConnectionAfterFiveSilentMinutes) {
  std::shared_ptr<FakeConn::Shared> peer;
  std::shared_ptr<FakeView> view;
  auto c = make(peer, view);
  (void)blockOn(c->closeWrite());
  advance(200s);
  onLoop([&] { peer->incoming.push_back({7}); });
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(blockOn(c->read(buf)));  // data after our FIN refreshes the clock
  advance(100s);  // 300 s after closeWrite, 100 s after the data
  EXPECT_FALSE(peer->closed);
  advance(199s);
  EXPECT_FALSE(peer->closed);
  onLoop([&] { view->st.ourSideFinished = true; });  // the flush-close then drains at once
  advance(2s);
  EXPECT_TRUE(peer->closed);
  EXPECT_EQ(host_->flows(), 0);
}

TEST_F(AWGConnTest, CloseFlushEndsABlockedReadWithEndOfData) {
  std::shared_ptr<FakeConn::Shared> peer;
  std::shared_ptr<FakeView> view;
  auto c = make(peer, view);
  auto pending = std::make_shared<std::promise<Result<size_t>>>();
  auto fut = pending->get_future();
  AWGStreamConn* raw = c.get();
  boost::asio::co_spawn(
      Runtime::get().executor(),
      [raw]() -> Task<Result<size_t>> {
        std::vector<uint8_t> buf(8);
        co_return co_await raw->read(buf);
      },
      [pending](std::exception_ptr, Result<size_t> r) { pending->set_value(std::move(r)); });
  settle();
  onLoop([&] { raw->closeFlush(); });
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), eofError())) << r.error().text();
  EXPECT_EQ(peer->closeWrites, 1);
  onLoop([&] { view->st.ourSideFinished = true; });
  advance(300ms);
  EXPECT_TRUE(peer->closed);
  EXPECT_TRUE(raw->drained());
}

TEST_F(AWGConnTest, DirectConnectionsForwardHalfClosesAndCloseWhenBothAreDone) {
  auto inner = std::make_unique<FakeConn>();
  auto peer = inner->s;
  AWGStreamConn c(std::move(inner), nullptr, nullptr);
  ASSERT_FALSE(c.closeRead());
  EXPECT_TRUE(peer->readClosed);
  EXPECT_FALSE(peer->closed);
  (void)blockOn(c.closeWrite());
  EXPECT_TRUE(peer->closed);
}

TEST(AWGLazyDeadline, LaterDeadlinesWaitUntilTheArmedOneFires) {
  AWGLazyDeadline d;
  std::vector<std::optional<TimePoint>> applied;
  auto apply = [&](std::optional<TimePoint> t) { applied.push_back(t); };
  TimePoint t0{};
  d.set(t0 + 10s, apply);
  for (int i = 1; i <= 9; ++i) d.set(t0 + 10s + std::chrono::seconds(i), apply);  // every second, one more
  ASSERT_EQ(applied.size(), 1u) << "only the first deadline reaches the socket";
  EXPECT_EQ(d.wanted(), t0 + 19s);
  // The armed deadline fires at 10 s: not the wanted one, so the read goes on.
  EXPECT_TRUE(d.rearm(t0 + 10s, apply));
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied.back(), t0 + 19s);
  // The wanted one passes: a real timeout.
  EXPECT_FALSE(d.rearm(t0 + 19s, apply));
  // An earlier deadline is armed at once; clearing is lazy.
  d.set(t0 + 15s, apply);
  EXPECT_EQ(applied.back(), t0 + 15s);
  d.set(std::nullopt, apply);
  EXPECT_EQ(applied.size(), 3u);
  EXPECT_TRUE(d.rearm(t0 + 15s, apply));
  EXPECT_EQ(applied.back(), std::nullopt);
}

TEST(AWGPickFamily, TheFamilyTheTunnelCanUse) {
  namespace ip = boost::asio::ip;
  auto a = [](const char* s) { return ip::make_address(s); };
  struct Case {
    std::vector<std::string> answers;
    std::vector<ip::address> locals;
    std::optional<std::string> want;
  } cases[] = {
      {{"fd00::1", "10.0.0.1"}, {a("10.66.0.2")}, "10.0.0.1"},
      {{"fd00::1"}, {a("10.66.0.2")}, std::nullopt},
      {{"fd00::1", "10.0.0.1"}, {a("fd00::2")}, "fd00::1"},
      {{"10.0.0.1"}, {a("fd00::2")}, std::nullopt},
      {{"fd00::1", "10.0.0.1"}, {a("fd00::2"), a("10.66.0.2")}, "10.0.0.1"},
      {{"fd00::1"}, {a("fd00::2"), a("10.66.0.2")}, "fd00::1"},
      {{"fd00::1", "10.0.0.1"}, {}, "10.0.0.1"},
      {{"fd00::1"}, {}, "fd00::1"},
      {{}, {a("10.66.0.2")}, std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(awgPickFamily(k.answers, k.locals), k.want);
}

// Builds that count themselves and make a device (never brought up).
struct CountingBuild {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  AWGBuildFn fn() const {
    auto n = calls;
    return [n]() -> Task<Result<AWGBuild>> {
      ++*n;
      auto dev = AWGDevice::create({.addresses = {"10.66.0.2"}, .dns = {"10.66.0.1"}, .mtu = 1280,
                                    .buffers = awgBufferBounds(0)});
      if (!dev) co_return fail(dev.error());
      AWGBuild b;
      b.device = *dev;
      co_return b;
    };
  }
};

TEST(AWGKeyRegistry, OneDevicePerKeyAndWhoRidesWhose) {
  CountingBuild builds;
  auto leg = blockOn(awgKeyClaim("k", "cfg", AWGKeyUser::Leg, builds.fn()));
  ASSERT_TRUE(leg);
  EXPECT_FALSE(leg->rode);
  // The standalone transport rides the leg's device of the same settings.
  auto standalone = blockOn(awgKeyClaim("k", "cfg", AWGKeyUser::Standalone, builds.fn()));
  ASSERT_TRUE(standalone);
  EXPECT_TRUE(standalone->rode);
  EXPECT_EQ(standalone->build->device, leg->build->device);
  EXPECT_EQ(*builds.calls, 1);
  // Other settings for the key: a device of their own, which takes it over.
  auto other = blockOn(awgKeyClaim("k", "other", AWGKeyUser::Leg, builds.fn()));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->rode);
  EXPECT_EQ(*builds.calls, 2);
  // A standalone device is not ridden by the next standalone build (a
  // rebuild asks for a fresh device), but a leg rides it.
  auto first = blockOn(awgKeyClaim("s", "cfg", AWGKeyUser::Standalone, builds.fn()));
  auto second = blockOn(awgKeyClaim("s", "cfg", AWGKeyUser::Standalone, builds.fn()));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(second->rode);
  EXPECT_NE(second->build->device, first->build->device);
  auto legOnS = blockOn(awgKeyClaim("s", "cfg", AWGKeyUser::Leg, builds.fn()));
  ASSERT_TRUE(legOnS);
  EXPECT_TRUE(legOnS->rode);
  EXPECT_EQ(legOnS->build->device, second->build->device);
  EXPECT_EQ(*builds.calls, 4);

  // A device closes with its last user, and each user releases once.
  AWGDevicePtr shared = leg->build->device;
  blockOn(leg->release());
  EXPECT_FALSE(shared->closed());
  blockOn(standalone->release());
  blockOn(standalone->release());
  EXPECT_TRUE(shared->closed());
  for (auto* c : {&*other, &*first, &*second, &*legOnS}) blockOn(c->release());
  EXPECT_EQ(awgKeyRegistrySize(), 0u);

  auto failing = blockOn(awgKeyClaim("k2", "cfg", AWGKeyUser::Standalone, []() -> Task<Result<AWGBuild>> {
    co_return fail(Error::make("create awg netstack: no"));
  }));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "create awg netstack: no");
  Runtime::get().resetForTests();
}

}  // namespace
}  // namespace lumarin::config
