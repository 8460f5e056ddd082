// The `awg` device's log, filtered for the route log, and the one thing the
// transport learns from it: that the device's own datagrams could not leave
// the machine (the uplink note).
//
// Of the device's verbose lines only those about handshakes, invalid
// packets, send and receive failures, binding and interface state are
// worth a route-log line. Handshake lines are folded:
//   "Sending handshake initiation"   said once (never for a leg)
//   "Received handshake response"    said once, or with
//                                    " (handshake completed after 3 retries)"
//   "... retrying (try N)"           said at the first retry, then at most
//                                    every 30 s with
//                                    " (+4 retries since the last line)"
//   "... giving up"                  said with " (after 5 retries)"
// Everything else goes through a 10 s gate per format text (error lines
// keyed apart with "E:").
//
// Device callbacks arrive on the device's tasks; the policy serialises them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engines/awg/logger.h"
#include "lumarin/config/supervise/log_gate.h"

namespace lumarin::config {

// The last local-network refusal the device logged ("Failed to send ...:
// sendto: network is unreachable").
class AWGUplinkNote {
 public:
  explicit AWGUplinkNote(Clock* clock = nullptr) : clock_(clock) {}
  // Notes line when it says a send failed for a reason the connectivity
  // checks read as "the device has no route".
  void saw(std::string_view line);
  // The reason when it was noted at or after t; empty otherwise.
  std::string localSince(WallTime t) const;

 private:
  Clock* clock_;
  std::atomic<int64_t> atNanos_{0};  // Unix nanoseconds; 0: none
  mutable std::mutex mu_;
  std::string why_;
};
using AWGUplinkNotePtr = std::shared_ptr<AWGUplinkNote>;

// The reason part of a "Failed to send" line: its last two ": "-separated
// parts, trimmed.
std::string awgSendFailureReason(std::string_view line);

class AWGLogPolicy {
 public:
  static constexpr Duration kRetryLineEvery = std::chrono::seconds(30);
  static constexpr Duration kGateEvery = std::chrono::seconds(10);

  // leg: the owning xray leg, empty for the standalone transport.
  explicit AWGLogPolicy(std::string leg = {}, Clock* clock = nullptr);

  // The text to log for a device line, or nothing.
  std::optional<std::string> verbose(std::string_view format, std::string_view line);
  std::optional<std::string> error(std::string_view format, std::string_view line);

  const std::string& leg() const { return leg_; }

 private:
  Clock& clock() const;

  std::string leg_;
  Clock* clock_;
  std::mutex mu_;
  bool initSent_ = false;
  bool completed_ = false;
  int retries_ = 0;
  TimePoint retryLast_{};
  int held_ = 0;
  LogGate gate_;
};
using AWGLogPolicyPtr = std::shared_ptr<AWGLogPolicy>;

// The device's logger: each line first feeds the note, then the policy;
// what passes is written as "[hh:mm:ss] [awg] text" (or
// "[hh:mm:ss] [awg] leg <leg>: text").
awg::Logger awgLoggerNoted(AWGUplinkNotePtr note, AWGLogPolicyPtr policy,
                           std::function<void(const std::string&)> write, Clock* clock = nullptr);

}  // namespace lumarin::config
