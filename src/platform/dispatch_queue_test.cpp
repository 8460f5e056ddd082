#include "platform/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/async.h"
#include "base/log.h"
#include "base/runtime.h"

namespace lumarin::platform {
namespace {

TEST(SerialQueue, RunsBlocksOneAtATimeInOrder) {
  auto q = SerialQueue::make("test.serial");
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::vector<std::thread> producers;
  // Each producer's blocks keep their order; the queue never runs two at once.
  std::vector<std::vector<int>> perProducer(4);
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i)
        q->async([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          perProducer[p].push_back(i);
          inside.fetch_sub(1);
        });
    });
  for (auto& t : producers) t.join();
  q->sync([] {});
  EXPECT_FALSE(overlapped);
  for (auto& v : perProducer) {
    ASSERT_EQ(v.size(), 200u);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  }
}

TEST(SerialQueue, SyncFromItsOwnBlockRunsInPlace) {
  auto q = SerialQueue::make("test.reentrant");
  bool ranInner = false, wasCurrent = false;
  q->sync([&] {
    wasCurrent = q->isCurrent();
    q->sync([&] { ranInner = true; });
  });
  EXPECT_TRUE(wasCurrent);
  EXPECT_TRUE(ranInner);
  EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, DelayedBlocksWaitForTheRuntimeClock) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  auto q = SerialQueue::make("test.delayed");
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string s) {
    return [&, s] {
      std::lock_guard lk(mu);
      ran.push_back(s);
    };
  };
  q->asyncAfter(4s, note("4s"));
  q->asyncAfter(1500ms, note("1.5s"));
  q->async(note("now"));
  auto settle = [&] {
    drainLoop();
    q->sync([] {});
  };
  settle();
  EXPECT_EQ(ran, std::vector<std::string>{"now"});
  clock->advance(1499ms);
  settle();
  EXPECT_EQ(ran.size(), 1u);
  clock->advance(1ms);
  settle();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "1.5s"}));
  clock->advance(10s);
  settle();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "1.5s", "4s"}));
}

TEST(SerialQueue, ADelayedBlockOfAGoneQueueIsDropped) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  std::atomic<bool> ran{false};
  {
    auto q = SerialQueue::make("test.gone");
    q->asyncAfter(1s, [&] { ran = true; });
  }
  clock->advance(2s);
  drainLoop();
  EXPECT_FALSE(ran.load());
}

TEST(ConcurrentQueue, BlockingBlocksDoNotHoldEachOtherUp) {
  auto q = ConcurrentQueue::make("test.concurrent", 4);
  // Two blocks that can only finish together: a serial queue would hang here.
  std::promise<void> a, b;
  auto fa = a.get_future().share(), fb = b.get_future().share();
  std::atomic<int> done{0};
  q->async([&] {
    a.set_value();
    if (fb.wait_for(5s) == std::future_status::ready) ++done;
  });
  q->async([&] {
    b.set_value();
    if (fa.wait_for(5s) == std::future_status::ready) ++done;
  });
  for (int i = 0; i < 500 && done.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 2);
}

TEST(DispatchQueues, AFaultyBlockIsLoggedAndTheQueueGoesOn) {
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  for (std::shared_ptr<DispatchQueue> q : {std::shared_ptr<DispatchQueue>(SerialQueue::make("test.faulty")),
                                           std::shared_ptr<DispatchQueue>(ConcurrentQueue::make("test.faulty-c"))}) {
    q->async([] { throw std::runtime_error("boom"); });
    bool after = false;
    q->sync([&] { after = true; });
    EXPECT_TRUE(after);
  }
  EXPECT_TRUE(sink->contains("recovered panic in queue test.faulty"));
  EXPECT_TRUE(sink->contains("recovered panic in queue test.faulty-c"));
  log::setSinks({log::stderrSink(log::Level::Warn)});
}

}  // namespace
}  // namespace lumarin::platform
