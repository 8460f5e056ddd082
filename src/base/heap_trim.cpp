#include "base/heap_trim.h"

#include <malloc.h>

namespace lumarin {

size_t freeHeapBytes() {
#if defined(__GLIBC__)
  struct mallinfo2 mi = mallinfo2();
  return mi.fordblks;
#else
  return 0;
#endif
}

bool trimHeapIfSlack(size_t slack) {
#if defined(__GLIBC__)
  if (freeHeapBytes() <= slack) return false;
  malloc_trim(0);
  return true;
#else
  (void)slack;
  return false;
#endif
}

Task<void> trimHeapPeriodically(HeapTrimPolicy policy) {
  for (;;) {
    // Named before the test: g++ 12 mishandles a co_await in a loop condition.
    bool slept = co_await sleepFor(policy.interval);
    if (!slept) co_return;
    trimHeapIfSlack(policy.slack);
  }
}

}  // namespace lumarin
