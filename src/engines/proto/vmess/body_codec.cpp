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
  return rx_.space(state_ == State::Payload ? chunkSize_ : 0);
}

void BodyDecoder::commit(size_t n) { rx_.commit(n); }

size_t BodyDecoder::feed(std::span<const uint8_t> bytes) {
  if (err_ || state_ == State::Ended) return 0;
  return rx_.feed(bytes, state_ == State::Payload ? chunkSize_ : 0);
}

bool BodyDecoder::parseSize() {
  const uint8_t* at = rx_.front();
  uint16_t field = static_cast<uint16_t>((at[0] << 8) | at[1]);
  padding_ = format_.padded() ? mask_->next() % 64 : 0;
  if (format_.masked()) field ^= mask_->next();
  chunkSize_ = field;
  if (chunkSize_ < overheadOf(format_) + padding_) {
    err_ = errorf("vmess: chunk length %d is shorter than its tag and padding", chunkSize_);
    return false;
  }
  rx_.consume(2);
  state_ = State::Payload;
  return true;
}

BodyDecoder::ReadResult BodyDecoder::read(std::span<uint8_t> out, bool packet) {
  size_t n = rx_.takeHeld(out);
  if (rx_.held() > 0) return {n, {}, false};
  if (err_) return n ? ReadResult{n, {}, false} : ReadResult{0, err_, false};
  if (!format_.chunked()) {
    size_t m = std::min(out.size() - n, rx_.available());
    if (m) std::memcpy(out.data() + n, rx_.front(), m);
    rx_.consume(m);
    return {n + m, {}, false};
  }
  while (n < out.size() && state_ != State::Ended) {
    if (state_ == State::Size) {
      if (rx_.available() < 2) break;
      if (!parseSize()) break;
      continue;
    }
    if (rx_.available() < chunkSize_) break;
    uint8_t* at = rx_.front();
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
      rx_.consume(chunkSize_);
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
    rx_.consume(chunkSize_);
    state_ = State::Size;
    if (dst != at) {
      n += payload;
    } else {
      std::memcpy(out.data() + n, at, room);
      n += room;
      if (!packet) rx_.hold(at + room, payload - room);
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
  if (state_ == State::Size && rx_.available() == 0)
    return errorf("vmess: the stream ended without its end chunk: %w", unexpectedEofError());
  return errorf("vmess: truncated chunk: %w", unexpectedEofError());
}

}  // namespace lumarin::proto::vmess
