// Hands batches read from a device to their read handlers. A small batch
// while no batch waits on the delivery queue runs at once on the calling
// (reader) thread: a queue hop costs a thread wake-up, tens of microseconds
// of round trip on an idle machine. Any other batch goes through the queue,
// so that the device is read while a large one is worked on.
//
// One thread calls deliver(). Handlers still run one at a time and in the
// order of their batches: a batch runs at once only when every batch handed
// to the queue before it has been handled.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/packet_flow.h"

namespace lumarin::platform {

class BatchHandoff {
 public:
  // Batches of at most this many bytes may skip the queue.
  static constexpr size_t kDirectBytes = 2048;

  explicit BatchHandoff(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

  void deliver(PacketFlow::ReadHandler handler, std::vector<Packet> packets, std::vector<int> families);

 private:
  std::shared_ptr<DispatchQueue> queue_;
  // Batches handed to the queue whose handler has not finished; shared with
  // the queued blocks, which may outlive the hand-off.
  std::shared_ptr<std::atomic<size_t>> queued_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace lumarin::platform
