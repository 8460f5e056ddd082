// The anti-replay window of a receiving key: a counter is accepted once,
// and only while it is no more than kWindow below the highest one seen.
// A ring of 64-bit blocks (RFC 6479): sliding forward clears whole blocks,
// so each check costs O(1) however far the counter jumps.
#pragma once

#include <array>
#include <cstdint>

namespace lumarin::awg {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 32;
  static constexpr uint64_t kBits = 64 * kBlocks;
  // Counters this far below the highest are still accepted.
  static constexpr uint64_t kWindow = kBits - 64;

  // Whether counter may be accepted, without recording it (checked before
  // the packet is authenticated).
  bool fresh(uint64_t counter, uint64_t limit) const;
  // Records an authenticated counter; false when it is a replay, too old or
  // at or past limit.
  bool accept(uint64_t counter, uint64_t limit);
  void reset();

 private:
  std::array<uint64_t, kBlocks> ring_{};
  uint64_t last_ = 0;  // highest accepted counter + 1; 0 before any
};

}  // namespace lumarin::awg
