// The staggered dial on a virtual clock, over outbounds the test plays:
// members start at their turn (the time left shared among those not yet
// started, at least 2 s), a failure starts the next one at once, the first
// success wins and the others are cancelled.
#include <gtest/gtest.h>

#include <map>

#include "base/async.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"
#include "lumarin/config/singbox/sb_transport.h"

namespace lumarin::config {
namespace {

using namespace std::chrono_literals;
namespace ns = awg::netstack;

// A connection that writes everything, reads EOF at once and ignores deadlines.
struct NullConn final : StreamConn {
  Task<Result<size_t>> read(std::span<uint8_t>) override { co_return fail(eofError()); }
  Task<Result<size_t>> write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error close() override { return {}; }
  Task<Error> closeWrite() override { co_return Error{}; }
  Error closeRead() override { return {}; }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {}; }
  HostPort remoteAddr() const override { return {}; }
};

// A member whose dial waits for the test's verdict (or its context's end).
class FakeMember final : public singbox::Outbound {
 public:
  explicit FakeMember(std::string tag) : Outbound("fake", std::move(tag)) {}
  std::vector<std::string> networks() const override { return {"tcp"}; }

  // The dial waits on wake until decide or the end of its context. A verdict of 1 returns a
  // connection tagged with this member's tag; a verdict of 2 returns an error naming it.
  Task<Result<singbox::EngineConnPtr>> dial(Context ctx, HostPort) override {
    startedAt = Runtime::get().clock().now();
    started = true;
    for (;;) {
      uint64_t seen = wake.generation();
      if (verdict == 1)
        co_return std::make_unique<singbox::EngineConn>(std::make_unique<NullConn>(), false, nullptr, tag());
      if (verdict == 2) co_return fail(Error::make("refused by " + tag()));
      if (ctx.done()) {
        cancelled = true;
        co_return fail(ctx.err());
      }
      // Wake::Cancelled returns canceledError without setting cancelled, which is set only by the
      // ctx.done() check above.
      auto why = co_await wake.wait(seen, std::nullopt, ctx);
      if (why == ns::Signal::Wake::Cancelled) co_return fail(canceledError());
    }
  }
  Task<Result<PacketConnPtr>> listenPacket(Context, HostPort) override { co_return fail(Error::make("no udp")); }

  void decide(int v) {
    verdict = v;
    wake.notifyAll();
  }

  bool started = false, cancelled = false;
  TimePoint startedAt{};
  int verdict = 0;  // 1 success, 2 failure
  ns::Signal wake;
};

class SbStaggered : public ::testing::Test {
 protected:
  // Installs the manual clock before any dial, so every start time and deadline runs on virtual
  // time from t0_.
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    Runtime::get().setClock(clock_);
    for (const char* tag : {"a", "b", "c"}) members_.push_back(std::make_shared<FakeMember>(tag));
    t0_ = clock_->now();
  }
  void TearDown() override {
    // Waiting on the attempts' task group lets dials that are still pending finish before the
    // runtime is reset.
    tasks_.join();
    Runtime::get().resetForTests();
  }
  void settle() {
    // Runs 20 empty blockOn rounds so that coroutines woken by a clock advance or a verdict get a
    // turn before the test checks state.
    for (int i = 0; i < 20; ++i) blockOn([]() -> Task<void> { co_return; }());
  }
  void advance(Duration d) {
    clock_->advance(d);
    settle();
  }
  // Starts the dial with a deadline `limit` ahead.
  void start(Duration limit) {
    std::vector<singbox::OutboundPtr> list(members_.begin(), members_.end());
    // The result slot is shared, so the runner coroutine writes into the same optional the test
    // reads.
    auto out = result_;
    auto [ctx, cancel] = withTimeout(Context(), limit, *clock_);
    cancel_ = cancel;
    runner_.spawn(
        [](TaskGroup* tasks, Context ctx, std::vector<singbox::OutboundPtr> list,
           std::shared_ptr<std::optional<SbStaggeredResult>> out) -> Task<void> {
          HostPort dest{"192.0.2.1", 80};
          *out = co_await sbStaggeredDial(*tasks, ctx, dest, list);
        }(&tasks_, ctx, list, out),
        "the staggered dial");
    settle();
  }
  std::vector<bool> started() const {
    std::vector<bool> s;
    for (auto& m : members_) s.push_back(m->started);
    return s;
  }

  std::shared_ptr<ManualClock> clock_;
  std::vector<std::shared_ptr<FakeMember>> members_;
  TimePoint t0_;
  TaskGroup tasks_{"attempts"};
  TaskGroup runner_{"runner"};
  CancelFunc cancel_;
  std::shared_ptr<std::optional<SbStaggeredResult>> result_ = std::make_shared<std::optional<SbStaggeredResult>>();
};

// With 6 s and three members each turn is 6/3 = 2 s: b starts at 2 s, then c at 4 s (4 s left /
// 2).
TEST_F(SbStaggered, MembersStartTwoSecondsApartWithinASixSecondDeadline) {
  start(6s);
  EXPECT_EQ(started(), (std::vector<bool>{true, false, false}));
  advance(1999ms);
  EXPECT_EQ(started(), (std::vector<bool>{true, false, false}));
  advance(1ms);
  EXPECT_EQ(started(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(members_[1]->startedAt - t0_, 2s);
  advance(2s);
  EXPECT_EQ(started(), (std::vector<bool>{true, true, true}));
  // b wins, the other two attempts see their contexts cancelled, and their failures are not listed
  // in failed.
  members_[1]->decide(1);
  settle();
  ASSERT_TRUE(result_->has_value());
  ASSERT_TRUE((*result_)->conn) << (*result_)->conn.error().text();
  EXPECT_EQ((*(*result_)->conn)->outboundTag(), "b");
  EXPECT_TRUE((*result_)->failed.empty());
  EXPECT_TRUE(members_[0]->cancelled);
  EXPECT_TRUE(members_[2]->cancelled);
  runner_.join();
  cancel_();
}

TEST_F(SbStaggered, AFailureStartsTheNextMemberAtOnceAndIsReported) {
  start(6s);
  advance(500ms);
  // At 500 ms a's refusal starts b at once, ahead of its 2 s turn.
  members_[0]->decide(2);
  settle();
  EXPECT_EQ(started(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(members_[1]->startedAt - t0_, 500ms);
  members_[1]->decide(2);
  settle();
  EXPECT_EQ(started(), (std::vector<bool>{true, true, true}));
  members_[2]->decide(2);
  settle();
  ASSERT_TRUE(result_->has_value());
  ASSERT_FALSE((*result_)->conn);
  // The first failure's text is kept as the error, and every member is listed because the overall
  // deadline had not passed.
  EXPECT_EQ((*result_)->conn.error().text(), "refused by a");
  EXPECT_EQ((*result_)->failed, (std::vector<std::string>{"a", "b", "c"}));
  runner_.join();
  cancel_();
}

TEST_F(SbStaggered, TheDeadlineEndsEveryAttempt) {
  // With 3 s the computed 1 s step is raised to the 2 s minimum, so b starts at 2 s.
  start(3s);
  advance(2s);
  EXPECT_EQ(started(), (std::vector<bool>{true, true, false}));
  advance(1s);  // the turn of the third member is capped at the deadline
  // Past the 3 s deadline the context ends and the dial returns with no connection.
  advance(1ms);
  ASSERT_TRUE(result_->has_value());
  EXPECT_FALSE((*result_)->conn);
  runner_.join();
  cancel_();
}

// The avoidance of a failing selected route on the virtual clock.
TEST(SbAvoidance, ThreeFailuresInARowAvoidTheRouteFor45SecondsWithoutExtension) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  clearRouteLogBufferForTests();
  // An empty state is enough, because the streak and avoidance calls never touch the engine.
  auto t = SbTransport::create(SbState{}, "", {});
  // Two failures, a success, two more: no streak of three.
  t->countFailure("a");
  t->countFailure("a");
  // clearStreak resets the count, so the two failures after it do not complete a streak of three.
  t->clearStreak();
  t->countFailure("a");
  t->countFailure("a");
  EXPECT_EQ(t->avoided(), "");
  // Another route's failure starts a new streak.
  t->countFailure("b");
  t->countFailure("a");
  t->countFailure("a");
  EXPECT_EQ(t->avoided(), "");
  t->countFailure("a");
  EXPECT_EQ(t->avoided(), "a");
  EXPECT_NE(routeLogBuffer().find("selected route a failed 3 dials in a row (a live alternative carried them) → "
                                  "routing NEW connections around it for 45s (seamless; open connections untouched)"),
            std::string::npos)
      << routeLogBuffer();
  // A fourth failure 30 s in does not extend it; it ends 45 s after it began.
  clock->advance(30s);
  // The fourth failure starts a new streak, but the running avoidance keeps its end at 45 s after
  // it began.
  t->countFailure("a");
  clock->advance(14999ms);
  EXPECT_EQ(t->avoided(), "a");
  clock->advance(1ms);
  EXPECT_EQ(t->avoided(), "");
  blockOn(t->shutdown());
  Runtime::get().resetForTests();
}

}  // namespace
}  // namespace lumarin::config
