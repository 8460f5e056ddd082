#include "engines/awg/replay.h"

namespace lumarin::awg {

bool ReplayWindow::fresh(uint64_t counter, uint64_t limit) const {
  if (counter >= limit) return false;
  if (counter + 1 > last_) return true;
  if (last_ - (counter + 1) >= kWindow) return false;
  uint64_t block = (counter / 64) % kBlocks;
  return (ring_[block] & (uint64_t(1) << (counter % 64))) == 0;
}

bool ReplayWindow::accept(uint64_t counter, uint64_t limit) {
  if (!fresh(counter, limit)) return false;
  uint64_t index = counter / 64;
  if (counter + 1 > last_) {
    // Slide: clear the blocks between the old highest and the new one.
    uint64_t top = last_ == 0 ? 0 : (last_ - 1) / 64;
    uint64_t diff = last_ == 0 ? kBlocks : index - top;
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = 1; i <= diff; ++i) ring_[(top + i) % kBlocks] = 0;
    if (last_ == 0) ring_[index % kBlocks] = 0;
    last_ = counter + 1;
  }
  ring_[index % kBlocks] |= uint64_t(1) << (counter % 64);
  return true;
}

void ReplayWindow::reset() {
  ring_.fill(0);
  last_ = 0;
}

}  // namespace lumarin::awg
