#include "engines/proto/common/async_event.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/task_group.h"

namespace lumarin::proto {
namespace {

using Woken = AsyncEvent::Woken;

class AsyncEventTest : public ::testing::Test {
 protected:
  AsyncEventTest() { Runtime::get().setClock(clock_); }
  ~AsyncEventTest() override {
    tasks_.join();
    Runtime::get().resetForTests();
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TaskGroup tasks_{"waits"};
};

// Starts a wait on the loop (owned by the test's task group) and reports
// how it ended.
std::shared_ptr<std::optional<Woken>> startWait(TaskGroup& tasks, AsyncEvent& ev, std::optional<TimePoint> dl = {}) {
  auto out = std::make_shared<std::optional<Woken>>();
  tasks.spawn([](AsyncEvent* e, std::optional<TimePoint> d,
                 std::shared_ptr<std::optional<Woken>> o) -> Task<void> { *o = co_await e->wait(d); }(&ev, dl, out),
              "wait");
  drainLoop();
  return out;
}

TEST_F(AsyncEventTest, NotifyWakesEveryWaiterOnALaterTurn) {
  AsyncEvent ev;
  auto a = startWait(tasks_, ev), b = startWait(tasks_, ev);
  EXPECT_EQ(ev.waiters(), 2u);
  EXPECT_FALSE(*a);
  blockOn([](AsyncEvent* e, std::shared_ptr<std::optional<Woken>> a) -> Task<void> {
    e->notifyAll();
    EXPECT_FALSE(*a);  // not inside notifyAll
    co_return;
  }(&ev, a));
  drainLoop();
  EXPECT_EQ(*a, Woken::Notified);
  EXPECT_EQ(*b, Woken::Notified);
  EXPECT_EQ(ev.waiters(), 0u);
}

TEST_F(AsyncEventTest, DeadlineCancellationAndDestructionEndWaits) {
  AsyncEvent ev;
  auto timed = startWait(tasks_, ev, clock_->now() + 5s);
  clock_->advance(4s);
  drainLoop();
  EXPECT_FALSE(*timed);
  clock_->advance(1s);
  drainLoop();
  drainLoop();
  EXPECT_EQ(*timed, Woken::Deadline);
  EXPECT_EQ(blockOn(ev.wait(clock_->now())), Woken::Deadline);  // already passed

  // The losing side of a race is cancelled.
  auto raced = blockOn([](AsyncEvent* e) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (e->wait() || []() -> Task<void> { co_return; }());
    co_return r.index() == 1;
  }(&ev));
  EXPECT_TRUE(raced);
  EXPECT_EQ(ev.waiters(), 0u);

  auto gone = std::make_unique<AsyncEvent>();
  auto w = startWait(tasks_, *gone);
  blockOn([](std::unique_ptr<AsyncEvent> e) -> Task<void> {
    e.reset();
    co_return;
  }(std::move(gone)));
  drainLoop();
  EXPECT_EQ(*w, Woken::Cancelled);
}

}  // namespace
}  // namespace lumarin::proto
