#include "engines/proto/vless/vless_codec.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace lumarin::proto {

VlessRequest encodeVlessRequest(const Uuid& id, VlessCommand cmd, const TargetAddress& target) {
  VlessRequest r;
  uint8_t* p = r.bytes.data();
  *p++ = kVlessVersion;
  p = std::copy(id.bytes.begin(), id.bytes.end(), p);
  *p++ = 0;  // no addons
  *p++ = static_cast<uint8_t>(cmd);
  if (cmd != VlessCommand::Mux) p = std::copy_n(target.bytes.begin(), target.size, p);
  r.size = static_cast<size_t>(p - r.bytes.data());
  return r;
}

Result<size_t> VlessResponseDecoder::consume(std::span<const uint8_t> in) {
  if (err_) return fail(err_);
  size_t used = 0;
  while (state_ != State::Done && used < in.size()) {
    switch (state_) {
      case State::Version:
        if (in[used] != kVlessVersion) {
          err_ = errorf("vless: unexpected response version %d (want %d)", static_cast<int>(in[used]),
                        static_cast<int>(kVlessVersion));
          return fail(err_);
        }
        ++used;
        state_ = State::AddonsLength;
        break;
      case State::AddonsLength:
        addonsLeft_ = in[used++];
        state_ = addonsLeft_ ? State::Addons : State::Done;
        break;
      case State::Addons: {
        size_t n = std::min(addonsLeft_, in.size() - used);
        used += n;
        addonsLeft_ -= n;
        if (addonsLeft_ == 0) state_ = State::Done;
        break;
      }
      case State::Done:
        break;
    }
  }
  return used;
}

size_t encodeVlessDatagram(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  out[0] = static_cast<uint8_t>(payload.size() >> 8);
  out[1] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(out.data() + 2, payload.data(), payload.size());
  return payload.size() + 2;
}

std::span<uint8_t> VlessDatagramDecoder::space() {
  // Room for the next datagram's length and then for that whole datagram:
  // a small buffer first, the full size only once a large datagram comes.
  constexpr size_t kInitial = 2048;
  constexpr size_t kFull = kMaxVlessDatagram + 2;
  size_t avail = wpos_ - rpos_;
  size_t want = kInitial;
  if (avail >= 2) {
    size_t len = (static_cast<size_t>(buf_[rpos_]) << 8) | buf_[rpos_ + 1];
    if (avail >= len + 2) return {};  // a whole datagram waits for next()
    want = std::max(want, len + 2);
  }
  if (cap_ < want) {
    size_t cap = want > kInitial ? kFull : kInitial;
    auto nb = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (avail) std::memcpy(nb.get(), buf_.get() + rpos_, avail);
    buf_ = std::move(nb);
    cap_ = cap;
    rpos_ = 0;
    wpos_ = avail;
  } else if (cap_ - rpos_ < want) {
    std::memmove(buf_.get(), buf_.get() + rpos_, avail);
    rpos_ = 0;
    wpos_ = avail;
  }
  return {buf_.get() + wpos_, cap_ - wpos_};
}

void VlessDatagramDecoder::commit(size_t n) { wpos_ += std::min(n, cap_ - wpos_); }

size_t VlessDatagramDecoder::feed(std::span<const uint8_t> bytes) {
  size_t taken = 0;
  while (taken < bytes.size()) {
    auto s = space();
    if (s.empty()) break;
    size_t n = std::min(s.size(), bytes.size() - taken);
    std::memcpy(s.data(), bytes.data() + taken, n);
    commit(n);
    taken += n;
  }
  return taken;
}

std::optional<std::span<const uint8_t>> VlessDatagramDecoder::next() {
  size_t avail = wpos_ - rpos_;
  if (avail < 2) return std::nullopt;
  size_t len = (static_cast<size_t>(buf_[rpos_]) << 8) | buf_[rpos_ + 1];
  if (avail < len + 2) return std::nullopt;
  std::span<const uint8_t> d(buf_.get() + rpos_ + 2, len);
  rpos_ += len + 2;
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  return d;
}

}  // namespace lumarin::proto
