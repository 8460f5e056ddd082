#include "engines/proto/vmess/body_codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace lumarin::proto::vmess {

namespace {

std::array<uint8_t, 32> chachaKey(const Key16& key) {
  std::array<uint8_t, 32> k;
  Key16 a = md5(key);
  Key16 b = md5(a);
  std::copy(a.begin(), a.end(), k.begin());
  std::copy(b.begin(), b.end(), k.begin() + 16);
  return k;
}

void initAead(std::optional<Aead>& a, const BodyFormat& f, Aead::Direction dir, const Key16& key) {
  if (f.security == Security::Aes128Gcm) a.emplace(AeadKind::Aes128Gcm, dir, key);
  if (f.security == Security::Chacha20Poly1305) {
    auto k = chachaKey(key);
    a.emplace(AeadKind::Chacha20Poly1305, dir, k);
  }
}

size_t overheadOf(const BodyFormat& f) { return f.authenticated() ? kTagSize : 0; }

}  // namespace

const Error& chunkAuthError() {
  static const Error e = Error::make("vmess: chunk does not authenticate");
  return e;
}

BodyEncoder::BodyEncoder(BodyFormat f, const Key16& key, const Key16& iv) : format_(f) {
  initAead(aead_, f, Aead::Seal, key);
  std::copy(iv.begin() + 2, iv.begin() + 12, nonce_.begin() + 2);
  if (f.masked()) mask_.emplace(iv);
}

size_t BodyEncoder::maxSealedSize(size_t n) const {
  if (!format_.chunked()) return n;
  size_t chunks = (n + kMaxChunkPayload - 1) / kMaxChunkPayload;
  return n + chunks * (2 + kTagSize + kMaxPadding);
}

size_t BodyEncoder::sealChunk(std::span<const uint8_t> data, uint8_t* out) {
  size_t pad = format_.padded() ? mask_->next() % 64 : 0;
  size_t size = data.size() + overheadOf(format_) + pad;
  uint16_t field = static_cast<uint16_t>(size);
  if (format_.masked()) field ^= mask_->next();
  out[0] = static_cast<uint8_t>(field >> 8);
  out[1] = static_cast<uint8_t>(field);
  if (aead_) {
    nonce_[0] = static_cast<uint8_t>(count_ >> 8);
    nonce_[1] = static_cast<uint8_t>(count_);
    ++count_;
    aead_->seal(nonce_.data(), {}, data, out + 2, out + 2 + data.size());
  } else if (!data.empty()) {
    std::memcpy(out + 2, data.data(), data.size());
  }
  // The padding's content matters little (its length is masked), but it is
  // random so that it says nothing.
  if (pad) RAND_bytes(out + 2 + size - pad, static_cast<int>(pad));
  return 2 + size;
}

size_t BodyEncoder::seal(std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (!format_.chunked()) {
    if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
    return data.size();
  }
  uint8_t* p = out.data();
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxChunkPayload);
    p += sealChunk(data.first(n), p);
    data = data.subspan(n);
  }
  return static_cast<size_t>(p - out.data());
}

size_t BodyEncoder::sealEnd(std::span<uint8_t> out) {
  if (!format_.chunked()) return 0;
  return sealChunk({}, out.data());
}

size_t BodyEncoder::sealPacket(std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (!format_.chunked()) return seal(data, out);
  return sealChunk(data, out.data());
}

BodyDecoder::BodyDecoder(BodyFormat f, const Key16& key, const Key16& iv) : format_(f) {
  initAead(aead_, f, Aead::Open, key);
  std::copy(iv.begin() + 2, iv.begin() + 12, nonce_.begin() + 2);
  if (f.masked()) mask_.emplace(iv);
}

std::span<uint8_t> BodyDecoder::space() {
  if (err_ || state_ == State::Ended) return {};
  size_t keepFrom = pendingLen_ ? std::min(pendingOff_, rpos_) : rpos_;
  if (!buf_) {
    cap_ = kInitialBufferSize;
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
  } else if (cap_ < kFullBufferSize && wpos_ > 0) {
    auto full = std::make_unique_for_overwrite<uint8_t[]>(kFullBufferSize);
    std::memcpy(full.get(), buf_.get() + keepFrom, wpos_ - keepFrom);
    buf_ = std::move(full);
    cap_ = kFullBufferSize;
    rpos_ -= keepFrom;
    wpos_ -= keepFrom;
    if (pendingLen_) pendingOff_ -= keepFrom;
    keepFrom = 0;
  }
  if (keepFrom == wpos_ && pendingLen_ == 0) {
    rpos_ = wpos_ = 0;
  } else if (keepFrom > 0 && cap_ - wpos_ < 2 + 0xFFFF) {
    // Move what is kept to the front so that a whole chunk fits behind it.
    std::memmove(buf_.get(), buf_.get() + keepFrom, wpos_ - keepFrom);
    rpos_ -= keepFrom;
    wpos_ -= keepFrom;
    if (pendingLen_) pendingOff_ -= keepFrom;
  }
  return {buf_.get() + wpos_, cap_ - wpos_};
}

void BodyDecoder::commit(size_t n) { wpos_ += std::min(n, cap_ - wpos_); }

size_t BodyDecoder::feed(std::span<const uint8_t> bytes) {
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

bool BodyDecoder::parseSize() {
  const uint8_t* at = buf_.get() + rpos_;
  uint16_t field = static_cast<uint16_t>((at[0] << 8) | at[1]);
  padding_ = format_.padded() ? mask_->next() % 64 : 0;
  if (format_.masked()) field ^= mask_->next();
  chunkSize_ = field;
  if (chunkSize_ < overheadOf(format_) + padding_) {
    err_ = errorf("vmess: chunk length %d is shorter than its tag and padding", chunkSize_);
    return false;
  }
  rpos_ += 2;
  state_ = State::Payload;
  return true;
}

BodyDecoder::ReadResult BodyDecoder::read(std::span<uint8_t> out, bool packet) {
  size_t n = 0;
  if (pendingLen_ > 0) {
    n = std::min(pendingLen_, out.size());
    std::memcpy(out.data(), buf_.get() + pendingOff_, n);
    pendingOff_ += n;
    pendingLen_ -= n;
    if (pendingLen_ > 0) return {n, {}, false};
  }
  if (err_) return n ? ReadResult{n, {}, false} : ReadResult{0, err_, false};
  if (!format_.chunked()) {
    size_t m = std::min(out.size() - n, wpos_ - rpos_);
    if (m) std::memcpy(out.data() + n, buf_.get() + rpos_, m);
    rpos_ += m;
    return {n + m, {}, false};
  }
  while (n < out.size() && state_ != State::Ended) {
    if (state_ == State::Size) {
      if (wpos_ - rpos_ < 2) break;
      if (!parseSize()) break;
      continue;
    }
    if (wpos_ - rpos_ < chunkSize_) break;
    uint8_t* at = buf_.get() + rpos_;
    size_t overhead = overheadOf(format_);
    size_t payload = chunkSize_ - padding_ - overhead;
    if (aead_) {
      nonce_[0] = static_cast<uint8_t>(count_ >> 8);
      nonce_[1] = static_cast<uint8_t>(count_);
      ++count_;
    }
    if (payload == 0) {
      uint8_t none;
      if (aead_ && !aead_->open(nonce_.data(), {}, {}, at, &none)) {
        err_ = chunkAuthError();
        break;
      }
      rpos_ += chunkSize_;
      state_ = State::Ended;
      break;
    }
    size_t room = out.size() - n;
    // Open straight into the caller's buffer when the chunk fits; otherwise
    // in place, keeping the rest for the next read (or, for a datagram,
    // dropping it).
    uint8_t* dst = payload <= room ? out.data() + n : at;
    if (aead_) {
      if (!aead_->open(nonce_.data(), {}, {at, payload}, at + payload, dst)) {
        err_ = chunkAuthError();
        break;
      }
    } else if (dst != at) {
      std::memcpy(dst, at, payload);
    }
    rpos_ += chunkSize_;
    state_ = State::Size;
    if (dst != at) {
      n += payload;
    } else {
      std::memcpy(out.data() + n, at, room);
      n += room;
      if (!packet) {
        pendingOff_ = static_cast<size_t>(at - buf_.get()) + room;
        pendingLen_ = payload - room;
      }
    }
    if (packet) break;
  }
  if (n > 0) return {n, {}, false};
  if (err_) return {0, err_, false};
  return {0, {}, state_ == State::Ended};
}

Error BodyDecoder::finish() const {
  if (err_) return err_;
  if (!format_.chunked()) return {};
  if (state_ == State::Ended) return {};
  if (state_ == State::Size && wpos_ == rpos_)
    return errorf("vmess: the stream ended without its end chunk: %w", unexpectedEofError());
  return errorf("vmess: truncated chunk: %w", unexpectedEofError());
}

}  // namespace lumarin::proto::vmess
