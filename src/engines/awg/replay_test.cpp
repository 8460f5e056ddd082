#include "engines/awg/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumarin::awg {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  constexpr uint64_t W = ReplayWindow::kWindow;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order and duplicates", {{0, true}, {1, true}, {1, false}, {0, false}, {2, true}}},
      {"out of order within the window", {{10, true}, {5, true}, {9, true}, {5, false}, {11, true}}},
      {"too old after a jump", {{0, true}, {W + 10, true}, {10, false}, {11, true}, {11, false}}},
      {"far jump clears the ring", {{5, true}, {100000, true}, {100000 - 1, true}, {5, false}, {100000, false}}},
      {"at the limit", {{1000, true}, {(uint64_t(1) << 40), false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (const auto& s : c.steps)
      EXPECT_EQ(w.accept(s.counter, uint64_t(1) << 40), s.accepted) << c.name << " " << s.counter;
  }
}

TEST(ReplayWindow, EveryCounterOfALongRunIsSeenOnce) {
  ReplayWindow w;
  for (uint64_t i = 0; i < 10000; i += 2) ASSERT_TRUE(w.accept(i, UINT64_MAX));
  for (uint64_t i = 10000 - ReplayWindow::kWindow + 1; i < 10000; i += 2) ASSERT_TRUE(w.accept(i, UINT64_MAX)) << i;
  for (uint64_t i = 10000 - ReplayWindow::kWindow + 1; i < 10000; ++i) ASSERT_FALSE(w.accept(i, UINT64_MAX)) << i;
}

}  // namespace
}  // namespace lumarin::awg
