// A one-slot queue for one UDP verdict: a sender delivers one error (nil =
// UDP works) or closes the queue without a verdict; any number of waiters
// take it. Thread-safe; waits run on the loop against the runtime clock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/net.h"

namespace lumarin::connectivity {

class VerdictQueue {
 public:
  static std::shared_ptr<VerdictQueue> make();

  // The first send or close wins; later ones do nothing.
  void send(Error verdict);
  void close();

  struct Received {
    bool closed = false;  // closed without a verdict
    Error verdict;
  };
  // What the queue holds now, or nothing while it is empty.
  std::optional<Received> poll() const;
  // Waits up to d; nothing when d passed first.
  Task<std::optional<Received>> receive(Duration d) const;

  VerdictQueue();

 private:
  void finish(Received r);

  mutable std::mutex mu_;
  std::optional<Received> got_;  // mu_
  Context ready_;
  CancelFunc fire_;
};
using VerdictQueuePtr = std::shared_ptr<VerdictQueue>;

}  // namespace lumarin::connectivity
