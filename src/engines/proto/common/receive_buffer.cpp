#include "engines/proto/common/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace lumarin::proto {

std::span<uint8_t> ReceiveBuffer::space(size_t need) {
  size_t keepFrom = heldLen_ ? std::min(heldOff_, rpos_) : rpos_;
  size_t kept = wpos_ - keepFrom;
  if (!buf_) {
    cap_ = initial_;
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
  } else if (cap_ < full_ && (filledUp_ || kept == cap_ || rpos_ - keepFrom + need > cap_)) {
    auto full = std::make_unique_for_overwrite<uint8_t[]>(full_);
    std::memcpy(full.get(), buf_.get() + keepFrom, kept);
    buf_ = std::move(full);
    cap_ = full_;
    rpos_ -= keepFrom;
    wpos_ = kept;
    if (heldLen_) heldOff_ -= keepFrom;
    keepFrom = 0;
  }
  if (kept == 0 && heldLen_ == 0) {
    rpos_ = wpos_ = 0;
  } else if (keepFrom > 0 && cap_ - wpos_ < maxFrame_) {
    std::memmove(buf_.get(), buf_.get() + keepFrom, kept);
    rpos_ -= keepFrom;
    wpos_ = kept;
    if (heldLen_) heldOff_ -= keepFrom;
  }
  offered_ = cap_ - wpos_;
  return {buf_.get() + wpos_, offered_};
}

void ReceiveBuffer::commit(size_t n) {
  n = std::min(n, cap_ - wpos_);
  filledUp_ = n > 0 && n == offered_;
  wpos_ += n;
}

size_t ReceiveBuffer::feed(std::span<const uint8_t> bytes, size_t need) {
  size_t taken = 0;
  while (taken < bytes.size()) {
    auto s = space(need);
    if (s.empty()) break;
    size_t n = std::min(s.size(), bytes.size() - taken);
    std::memcpy(s.data(), bytes.data() + taken, n);
    commit(n);
    taken += n;
  }
  return taken;
}

bool ReceiveBuffer::releaseIfIdle() {
  if (buf_ && cap_ < full_ && rpos_ == wpos_ && heldLen_ == 0) {
    buf_.reset();
    cap_ = rpos_ = wpos_ = 0;
    filledUp_ = false;
  }
  return !buf_;
}

void ReceiveBuffer::hold(const uint8_t* at, size_t len) {
  heldOff_ = static_cast<size_t>(at - buf_.get());
  heldLen_ = len;
}

size_t ReceiveBuffer::takeHeld(std::span<uint8_t> out) {
  size_t n = std::min(heldLen_, out.size());
  if (n == 0) return 0;
  std::memcpy(out.data(), buf_.get() + heldOff_, n);
  heldOff_ += n;
  heldLen_ -= n;
  return n;
}

}  // namespace lumarin::proto
