#include "platform/batch_handoff.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fake/manual_queue.h"

namespace lumarin::platform {
namespace {

// A batch of one packet of `size` bytes, tagged by its first byte.
std::vector<Packet> batch(uint8_t tag, size_t size) {
  Packet p(size, 0);
  p[0] = tag;
  return {p};
}

TEST(BatchHandoff, SmallBatchesSkipAnIdleQueueAndOrderHolds) {
  auto queue = std::make_shared<fake::ManualQueue>("flow");
  BatchHandoff handoff(queue);
  std::string ran;
  auto handler = [&ran](std::vector<Packet> packets, std::vector<int>) { ran += static_cast<char>(packets[0][0]); };

  handoff.deliver(handler, batch('a', 60), {kFamilyIPv4});
  EXPECT_EQ(ran, "a") << "a small batch with nothing queued runs at once";
  EXPECT_EQ(queue->pending(), 0u);

  handoff.deliver(handler, batch('b', BatchHandoff::kDirectBytes + 1), {kFamilyIPv4});
  EXPECT_EQ(queue->pending(), 1u) << "a large batch goes through the queue";
  // Behind a queued batch a small one waits its turn instead of overtaking.
  handoff.deliver(handler, batch('c', 60), {kFamilyIPv4});
  EXPECT_EQ(ran, "a");
  EXPECT_EQ(queue->pending(), 2u);

  while (queue->runOne()) {
  }
  EXPECT_EQ(ran, "abc");
  // Once the queue has handled everything, small batches skip it again.
  handoff.deliver(handler, batch('d', BatchHandoff::kDirectBytes), {kFamilyIPv4});
  EXPECT_EQ(ran, "abcd");
  EXPECT_EQ(queue->pending(), 0u);
}

}  // namespace
}  // namespace lumarin::platform
