// A dispatch queue that runs its blocks only when a test tells it to, on the
// test's thread, so that every host sequence can be replayed step by step.
// Delayed blocks still come from the runtime clock (the fake platform
// installs a ManualClock), and join the queue when that clock passes them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch_queue.h"

namespace lumarin::platform::fake {

class ManualQueue final : public DispatchQueue, public std::enable_shared_from_this<ManualQueue> {
 public:
  explicit ManualQueue(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void async(std::function<void()> fn) override;
  void asyncAfter(Duration d, std::function<void()> fn) override;
  // Runs the blocks queued before it, then fn, on the calling thread.
  void sync(std::function<void()> fn) override;
  bool isCurrent() const override;

  // Runs the oldest queued block; false when there was none.
  bool runOne();
  size_t pending() const;

 private:
  std::string label_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> blocks_;
  // Held while a block runs: one block at a time, whoever runs it.
  std::recursive_mutex running_;
};

}  // namespace lumarin::platform::fake
