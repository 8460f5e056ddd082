// Shadowsocks AEAD stream framing without I/O.
//
// A direction of a TCP session is the sender's salt followed by chunks:
//   [length (2 bytes, big-endian, <= 0x3FFF)][tag][payload][tag]
// each of the two parts sealed under the session subkey with the next counter
// nonce. StreamEncoder turns plaintext into that form; StreamDecoder takes
// received bytes incrementally and hands out authenticated plaintext only: a
// chunk whose tag fails yields an error and none of its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "engines/proto/common/receive_buffer.h"
#include "engines/proto/shadowsocks/cipher.h"

namespace lumarin::ss {

inline constexpr size_t kMaxPayloadSize = 0x3FFF;
inline constexpr size_t kLengthBlockSize = 2 + kTagSize;
inline constexpr size_t kMaxChunkWireSize = kLengthBlockSize + kMaxPayloadSize + kTagSize;

// "cipher: message authentication failed": a tag did not verify.
const Error& messageAuthError();

class StreamEncoder {
 public:
  // `salt` (the key's salt size) goes out in front of the first chunk.
  StreamEncoder(const Key& key, std::span<const uint8_t> salt);

  // Wire bytes that sealing n plaintext bytes produces now.
  size_t sealedSize(size_t n) const;

  // Seals head||data as chunks of up to kMaxPayloadSize bytes into out, which
  // must hold sealedSize(head.size() + data.size()) bytes; returns the bytes
  // written. Sealing nothing writes nothing (not even the salt).
  size_t seal(std::span<const uint8_t> head, std::span<const uint8_t> data, std::span<uint8_t> out);
  size_t seal(std::span<const uint8_t> data, std::span<uint8_t> out) { return seal({}, data, out); }
  // Frees the cipher context until the next seal (see Aead::release).
  void releaseCipher() { aead_.release(); }

 private:
  Aead aead_;
  NonceCounter nonce_;
  std::array<uint8_t, kMaxKeySize> salt_{};
  size_t saltSize_;
  bool saltSent_ = false;
};

class StreamDecoder {
 public:
  static constexpr size_t kDefaultBufferSize = 4 * kMaxChunkWireSize;
  // Receives start in a buffer this small (see proto::ReceiveBuffer).
  static constexpr size_t kInitialBufferSize = 2048;

  // bufferSize is raised to hold two whole chunks.
  explicit StreamDecoder(const Key& key, size_t bufferSize = kDefaultBufferSize);

  // Free space to receive bytes into; commit(n) after filling n of them.
  // Empty once the decoder has failed.
  std::span<uint8_t> space();
  void commit(size_t n);

  // Copies bytes in as far as they fit; returns how many were taken.
  size_t feed(std::span<const uint8_t> bytes);

  struct ReadResult {
    size_t n = 0;  // plaintext bytes placed in out
    Error err;     // set only with n == 0; sticky
  };
  // Places authenticated plaintext into out (non-empty), opening whole chunks
  // straight into it where they fit. n == 0 without an error: more input is
  // needed. A failure after some good bytes is reported by the next call.
  ReadResult read(std::span<uint8_t> out);

  // At the end of the input: nil when it ended between chunks (or before
  // anything arrived), otherwise the truncation or decoding error. Plaintext
  // still held is reported by read() first.
  Error finish() const;

  bool hasPlaintext() const { return rx_.held() > 0; }
  // Gives back a small receive buffer that holds nothing (see
  // proto::ReceiveBuffer::releaseIfIdle); whether none is held now.
  bool releaseIdleBuffer() { return !err_ && rx_.releaseIfIdle(); }
  // Frees the cipher context until the next chunk (see Aead::release).
  void releaseCipher() { aead_.release(); }
  const Error& error() const { return err_; }

 private:
  enum class State { Salt, Length, Payload };

  const Key key_;
  Aead aead_;
  NonceCounter nonce_;
  State state_ = State::Salt;
  size_t payloadLen_ = 0;
  proto::ReceiveBuffer rx_;
  Error err_;
};

}  // namespace lumarin::ss
