// What the xray transport's connections share: the task group their
// background work (flushes, downlink discards, UDP senders) belongs to, and
// the per-flow error tracker that the engine submits outbound errors to.
//
// The tracker keeps the first error of its flow. The first one is also
// noted by the transport (one "[xray] outbound error" line per 30 s) and
// wakes a flushing connection so that its flush ends early. The leg
// evidence it would give a leg selector has no taker while the client does
// not select legs; the marks that keep it to once per flow are kept anyway.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/task_group.h"
#include "engines/xray/context_slots.h"

namespace lumarin::config {

class XrayFlowHost {
 public:
  explicit XrayFlowHost(std::function<void(const Error&)> noteOutboundError)
      : note_(std::move(noteOutboundError)) {}
  TaskGroup& tasks() { return tasks_; }
  void noteOutboundError(const Error& e) const {
    if (note_) note_(e);
  }

 private:
  std::function<void(const Error&)> note_;
  TaskGroup tasks_{"xray flows"};
};
using XrayFlowHostPtr = std::shared_ptr<XrayFlowHost>;

class XrayErrTracker final : public xray::OutboundErrorSink {
 public:
  XrayErrTracker(XrayFlowHostPtr host, std::string dest, bool noSpread, std::string legTag = {})
      : host_(std::move(host)), dest_(std::move(dest)), legTag_(std::move(legTag)), noSpread_(noSpread) {}

  void submitError(const Error& err) override;
  Error first() const;

  // The first data of the flow arrived; true the first time.
  bool noteData() { return !dataSeen_.exchange(true); }
  bool dataSeen() const { return dataSeen_.load(); }
  // A leg verdict for this flow: true only the first time.
  bool takeVerdict() { return !verdictGiven_.exchange(true); }
  void noteFirstWrite(int64_t unixNanos) {
    int64_t zero = 0;
    firstWrite_.compare_exchange_strong(zero, unixNanos);
  }
  int64_t firstWrite() const { return firstWrite_.load(); }
  void markClosed() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  // Runs fn once an error has settled (at once when one already has).
  void setWake(std::function<void()> fn);

  const std::string& dest() const { return dest_; }
  const std::string& legTag() const { return legTag_; }
  bool noSpread() const { return noSpread_; }

 private:
  XrayFlowHostPtr host_;
  const std::string dest_, legTag_;
  const bool noSpread_;
  mutable std::mutex mu_;
  Error first_;
  std::function<void()> wake_;
  std::atomic<bool> dataSeen_{false}, verdictGiven_{false}, closed_{false};
  std::atomic<int64_t> firstWrite_{0};
};
using XrayErrTrackerPtr = std::shared_ptr<XrayErrTracker>;

}  // namespace lumarin::config
