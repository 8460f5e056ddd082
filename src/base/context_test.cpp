#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/async.h"

namespace lumarin {
namespace {

const ContextKey<std::string> kName{"name"};
const ContextKey<int> kDepth{"depth"};

TEST(Context, CancelFansOutToChildrenOnly) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [sibling, cancelSibling] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.err().sameAs(canceledError()));
  EXPECT_FALSE(parent.err());
  EXPECT_FALSE(sibling.err());
  cancelParent();
  EXPECT_TRUE(sibling.err().sameAs(canceledError()));
  EXPECT_EQ(parent.err().text(), "context canceled");
}

TEST(Context, ValuesLookThroughParentsAndShadow) {
  Context c = Context::background().withValue(kName, std::string("outer")).withValue(kDepth, 1);
  auto [child, cancel] = withCancel(c);
  Context inner = child.withValue(kName, std::string("inner"));
  EXPECT_EQ(*inner.value(kName), "inner");
  EXPECT_EQ(*inner.value(kDepth), 1);
  EXPECT_EQ(*c.value(kName), "outer");
  EXPECT_EQ(Context::background().value(kDepth), nullptr);
  cancel();
  EXPECT_TRUE(inner.done());  // a value context ends with its parent
}

TEST(Context, DeadlineOnManualClock) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  auto [ctx, cancel] = withTimeout(Context::background(), 15s, *clock);
  auto [shorter, c2] = withTimeout(ctx, 30s, *clock);  // the parent's deadline is earlier
  EXPECT_EQ(*shorter.deadline(), *ctx.deadline());
  std::atomic<int> fired{0};
  auto reg = ctx.onDone([&] { ++fired; });
  clock->advance(14s);
  drainLoop();
  EXPECT_FALSE(ctx.done());
  clock->advance(1s);
  drainLoop();
  EXPECT_TRUE(ctx.err().sameAs(deadlineExceededError()));
  EXPECT_TRUE(shorter.err().sameAs(deadlineExceededError()));
  EXPECT_EQ(fired.load(), 1);
  cancel();  // after the end: no change, no second callback
  EXPECT_TRUE(ctx.err().sameAs(deadlineExceededError()));
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, PendingAwaitableEndsWhenContextEnds) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto forever = []() -> Task<Result<int>> {
    co_await sleepFor(std::chrono::hours(1));
    co_return 1;
  };
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto r = runSync(withContext(ctx, forever()));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(canceledError()));
}

TEST(Context, WithTimeoutOnManualClock) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  auto slow = []() -> Task<Result<int>> {
    co_await sleepFor(20s);
    co_return 5;
  };
  std::thread driver([clock] {
    while (clock->pendingTimers() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(10s);
  });
  auto r = runSync(withTimeout(10s, slow()));
  driver.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(deadlineExceededError()));
}

TEST(Runtime, SyncFacadeRefusesTheLoopThread) {
  auto inner = []() -> Task<Result<int>> { co_return 1; };
  auto outer = [&]() -> Task<Result<int>> {
    auto r = runSync(inner());
    if (!r) co_return fail(r.error());
    co_return *r;
  };
  auto r = runSync(outer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "synchronous call refused on the loop thread");
}

// Work a request starts and that outlives it keeps the request's values,
// not its end; a child of it can be cancelled on its own.
TEST(Context, WithoutCancelKeepsValuesAndNeverEnds) {
  auto [req, cancel] = withCancel(Context{}.withValue(kName, std::string("request")));
  Context detached = withoutCancel(req);
  cancel();
  EXPECT_TRUE(req.done());
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(detached.cancellable());
  EXPECT_FALSE(detached.deadline());
  ASSERT_TRUE(detached.value(kName));
  EXPECT_EQ(*detached.value(kName), "request");
  auto [child, cancelChild] = withCancel(detached.withValue(kDepth, 2));
  EXPECT_FALSE(child.done());
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(detached.done());
  EXPECT_EQ(*child.value(kName), "request");
}

}  // namespace
}  // namespace lumarin
