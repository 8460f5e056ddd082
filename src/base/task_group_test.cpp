#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumarin {
namespace {

using namespace std::chrono_literals;

// Members parked in a timer, a socket read and a context wait all end when
// the group is cancelled, and nothing of theirs runs after join() returns.
TEST(TaskGroup, CancelWakesEveryKindOfWaitAndJoinWaits) {
  TaskGroup group("test");
  std::atomic<int> ended{0};
  std::atomic<bool> sleptThrough{false};
  group.spawn(
      [](std::atomic<int>& ended, std::atomic<bool>& slept) -> Task<void> {
        bool passed = co_await sleepFor(1h);
        slept = passed;
        ++ended;
      }(ended, sleptThrough),
      "sleeper");
  group.spawn(
      [](std::atomic<int>& ended, Context ctx) -> Task<void> {
        co_await waitDone(ctx);
        ++ended;
      }(ended, group.context()),
      "context waiter");
  // A socket read with no data: only the cancellation signal can end it.
  auto ex = Runtime::get().executor();
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  client.connect(acceptor.local_endpoint());
  auto server = std::make_shared<asio::ip::tcp::socket>(acceptor.accept());
  group.spawn(
      [](std::atomic<int>& ended, std::shared_ptr<asio::ip::tcp::socket> s) -> Task<void> {
        uint8_t b;
        auto [ec, n] = co_await s->async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) ++ended;
      }(ended, server),
      "reader");
  drainLoop();
  EXPECT_EQ(group.size(), 3u);
  group.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(sleptThrough.load());
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.context().err().sameAs(canceledError()));
}

TEST(TaskGroup, RefusesMembersAfterCancelAndWaitsOnTheLoop) {
  TaskGroup group("test");
  std::atomic<int> runs{0};
  auto member = [](std::atomic<int>& runs) -> Task<void> {
    ++runs;
    co_return;
  };
  EXPECT_TRUE(group.spawn(member(runs), "member"));
  blockOn([](TaskGroup& g) -> Task<void> { co_await g.wait(); }(group));
  EXPECT_EQ(runs.load(), 1);
  group.cancel();
  EXPECT_FALSE(group.spawn(member(runs), "member"));
  blockOn([](TaskGroup& g) -> Task<void> { co_await g.shutdown(); }(group));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(group.cancelled());
}

// A member's fault is contained: the others keep running and the group
// still drains.
TEST(TaskGroup, FaultOfOneMemberIsContained) {
  TaskGroup group("test");
  std::atomic<bool> otherRan{false};
  group.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "faulty");
  group.spawn(
      [](std::atomic<bool>& ran) -> Task<void> {
        co_await sleepFor(1ms);
        ran = true;
      }(otherRan),
      "other");
  blockOn([](TaskGroup& g) -> Task<void> { co_await g.wait(); }(group));
  EXPECT_TRUE(otherRan.load());
}

// Cancelling a group's parent context ends the members' context, but the
// group itself keeps taking members until it is cancelled.
TEST(TaskGroup, ParentContextFlowsIntoMembers) {
  auto [parent, cancelParent] = withCancel(Context::background());
  TaskGroup group("test", parent);
  cancelParent();
  EXPECT_TRUE(group.context().done());
  EXPECT_FALSE(group.cancelled());
  std::atomic<bool> ran{false};
  EXPECT_TRUE(group.spawn([](std::atomic<bool>& r) -> Task<void> {
    r = true;
    co_return;
  }(ran), "member"));
  blockOn([](TaskGroup& g) -> Task<void> { co_await g.wait(); }(group));
  EXPECT_TRUE(ran.load());
}

// A member that ignores cancellation (it waits in blocking work, which no
// signal can interrupt) holds a bounded join until it ends by itself.
TEST(TaskGroup, BoundedJoinReportsAMemberThatIgnoresCancellation) {
  TaskGroup group("test");
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> started{false};
  // Pointers only: the member's frame and the blocking work share the test's
  // future without copies of it in coroutine temporaries.
  group.spawn(
      [](std::shared_future<void>* opened, std::atomic<bool>* started) -> Task<void> {
        auto work = [opened, started] {
          *started = true;
          opened->wait();
          return 0;
        };
        co_await runBlocking(work);
      }(&opened, &started),
      "stubborn");
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(group.join(std::chrono::milliseconds(50)));
  EXPECT_EQ(group.size(), 1u);
  gate.set_value();
  EXPECT_TRUE(group.join(std::chrono::seconds(10)));
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace lumarin
