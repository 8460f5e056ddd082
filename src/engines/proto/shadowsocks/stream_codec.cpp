#include "engines/proto/shadowsocks/stream_codec.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace lumarin::ss {

const Error& messageAuthError() {
  static const Error e = Error::make("cipher: message authentication failed");
  return e;
}

StreamEncoder::StreamEncoder(const Key& key, std::span<const uint8_t> salt)
    : aead_(Aead::Seal, key.cipher()), saltSize_(key.saltSize()) {
  std::copy_n(salt.begin(), saltSize_, salt_.begin());
  aead_.setKey(deriveSubkey(key, {salt_.data(), saltSize_}).span());
}

size_t StreamEncoder::sealedSize(size_t n) const {
  if (n == 0) return 0;
  size_t chunks = (n + kMaxPayloadSize - 1) / kMaxPayloadSize;
  return (saltSent_ ? 0 : saltSize_) + n + chunks * (kLengthBlockSize + kTagSize);
}

size_t StreamEncoder::seal(std::span<const uint8_t> head, std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t total = head.size() + data.size();
  if (total == 0) return 0;
  uint8_t* p = out.data();
  if (!saltSent_) {
    std::memcpy(p, salt_.data(), saltSize_);
    p += saltSize_;
    saltSent_ = true;
  }
  while (total > 0) {
    size_t n = std::min(total, kMaxPayloadSize);
    uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    aead_.seal(nonce_.data(), {len, 2}, p, p + 2);
    nonce_.increment();
    p += kLengthBlockSize;
    // The chunk takes what is left of head first, then data.
    size_t fromHead = std::min(n, head.size());
    aead_.seal(nonce_.data(), head.first(fromHead), data.first(n - fromHead), p, p + n);
    nonce_.increment();
    head = head.subspan(fromHead);
    data = data.subspan(n - fromHead);
    p += n + kTagSize;
    total -= n;
  }
  return static_cast<size_t>(p - out.data());
}

StreamDecoder::StreamDecoder(const Key& key, size_t bufferSize)
    : key_(key),
      aead_(Aead::Open, key.cipher()),
      rx_(kInitialBufferSize, std::max(bufferSize, 2 * kMaxChunkWireSize), kMaxChunkWireSize) {}

std::span<uint8_t> StreamDecoder::space() {
  if (err_) return {};
  return rx_.space(state_ == State::Payload ? payloadLen_ + kTagSize : 0);
}

void StreamDecoder::commit(size_t n) { rx_.commit(n); }

size_t StreamDecoder::feed(std::span<const uint8_t> bytes) {
  if (err_) return 0;
  return rx_.feed(bytes, state_ == State::Payload ? payloadLen_ + kTagSize : 0);
}

StreamDecoder::ReadResult StreamDecoder::read(std::span<uint8_t> out) {
  size_t n = rx_.takeHeld(out);
  if (rx_.held() > 0) return {n, {}};
  if (err_) return n ? ReadResult{n, {}} : ReadResult{0, err_};
  while (n < out.size()) {
    uint8_t* at = rx_.front();
    size_t available = rx_.available();
    if (state_ == State::Salt) {
      if (available < key_.saltSize()) break;
      aead_.setKey(deriveSubkey(key_, {at, key_.saltSize()}).span());
      rx_.consume(key_.saltSize());
      state_ = State::Length;
    } else if (state_ == State::Length) {
      if (available < kLengthBlockSize) break;
      uint8_t len[2];
      if (!aead_.open(nonce_.data(), {at, 2}, at + 2, len)) {
        err_ = errorf("failed to decrypt payload length: %w", messageAuthError());
        break;
      }
      nonce_.increment();
      payloadLen_ = (static_cast<size_t>(len[0]) << 8) | len[1];
      if (payloadLen_ > kMaxPayloadSize) {
        err_ = errorf("payload length %d exceeds the limit of %d", payloadLen_, kMaxPayloadSize);
        break;
      }
      rx_.consume(kLengthBlockSize);
      state_ = State::Payload;
    } else {
      if (available < payloadLen_ + kTagSize) break;
      size_t room = out.size() - n;
      // Open straight into the caller's buffer when the chunk fits; otherwise
      // in place, keeping the rest for the next read.
      uint8_t* dst = payloadLen_ <= room ? out.data() + n : at;
      if (!aead_.open(nonce_.data(), {at, payloadLen_}, at + payloadLen_, dst)) {
        err_ = errorf("failed to decrypt payload: %w", messageAuthError());
        break;
      }
      nonce_.increment();
      rx_.consume(payloadLen_ + kTagSize);
      state_ = State::Length;
      if (dst != at) {
        n += payloadLen_;
      } else {
        std::memcpy(out.data() + n, at, room);
        n += room;
        rx_.hold(at + room, payloadLen_ - room);
      }
    }
  }
  if (err_ && n == 0) return {0, err_};
  return {n, {}};
}

Error StreamDecoder::finish() const {
  if (err_) return err_;
  if (rx_.available() == 0 && state_ != State::Payload) return {};
  return errorf("truncated shadowsocks stream: %w", unexpectedEofError());
}

}  // namespace lumarin::ss
