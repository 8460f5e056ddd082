#include "base/heap_trim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace lumarin {
namespace {

size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A burst of small blocks freed below one that lives on stays resident until
// the trimmer sees the slack; then it goes back to the system.
TEST(HeapTrim, ABurstFreedBelowALiveBlockGoesBackOnceTheSlackIsExceeded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  constexpr size_t kBlock = 2048, kBurst = size_t{48} << 20;
  std::vector<void*> burst;
  burst.reserve(kBurst / kBlock);
  for (size_t i = 0; i < kBurst / kBlock; ++i) {
    burst.push_back(std::malloc(kBlock));
    std::memset(burst.back(), 0x5a, kBlock);
  }
  void* live = std::malloc(kBlock);
  std::memset(live, 1, kBlock);
  for (void* p : burst) std::free(p);
  size_t before = residentBytes();
  ASSERT_GT(freeHeapBytes(), kBurst / 2);

  EXPECT_FALSE(trimHeapIfSlack(size_t{1} << 30)) << "below the slack nothing is trimmed";
  EXPECT_GT(residentBytes() + (size_t{8} << 20), before);
  EXPECT_TRUE(trimHeapIfSlack(size_t{8} << 20));
  EXPECT_LT(residentBytes() + kBurst / 2, before) << "before " << before << ", after " << residentBytes();
  std::free(live);
#endif
}

}  // namespace
}  // namespace lumarin
