// Gives memory freed by bursts of flows back to the system.
//
// The C allocator keeps what a burst of connections freed in its arenas, and
// returns only the free top of each heap by itself: one long-lived block
// above the freed ones keeps the whole burst resident. A tunnel that served
// thousands of flows would hold that memory for as long as it runs. The
// trimmer looks at the allocator's free bytes now and then and trims when
// they exceed a slack, which costs a few milliseconds only after a burst.
#pragma once

#include <cstddef>

#include "base/async.h"

namespace lumarin {

struct HeapTrimPolicy {
  Duration interval = std::chrono::seconds(10);
  size_t slack = size_t{8} << 20;  // free bytes kept without trimming
};

// Bytes the allocator holds free (0 where the allocator does not tell, as
// under a sanitizer's allocator).
size_t freeHeapBytes();
// Trims when more than `slack` bytes are free; whether it trimmed.
bool trimHeapIfSlack(size_t slack);
// Checks every interval until cancelled.
Task<void> trimHeapPeriodically(HeapTrimPolicy policy);

}  // namespace lumarin
