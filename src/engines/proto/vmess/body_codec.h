// The VMess body of one direction, without I/O.
//
// With the chunk stream option, the body is a series of chunks
//   [length, 2 bytes][payload sealed with its tag][padding]
// the length counting the sealed payload and the padding. The AEAD
// securities seal each payload under the body key (ChaCha20-Poly1305:
// MD5(key) || MD5(MD5(key))) with the nonce [chunk count, 2 bytes BE,
// wrapping][body IV bytes 2-11]; None sends payloads as they are. With
// masking, each length is XORed with the next two bytes of SHAKE128(body
// IV); with global padding, the two bytes before that, modulo 64, give the
// padding's length. A chunk with an empty payload ends the direction.
// Without the chunk stream option (security "zero") the body is the raw
// stream.
//
// The decoder hands out authenticated plaintext only: a chunk that fails
// yields an error and none of its bytes. Its buffer starts small and grows to
// hold the largest chunk once bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "engines/proto/common/receive_buffer.h"
#include "engines/proto/vmess/crypto.h"
#include "engines/proto/vmess/header.h"

namespace lumarin::proto::vmess {

inline constexpr size_t kMaxPadding = 63;
// The most plaintext our encoder puts in one stream chunk: the chunk, its
// length and the largest padding stay within 8 KiB.
inline constexpr size_t kMaxChunkPayload = 8192 - 2 - kTagSize - 64;
// The most plaintext one datagram chunk may carry.
inline constexpr size_t kMaxPacketPayload = 0xFFFF - kTagSize - kMaxPadding;
inline constexpr size_t kMaxEndChunkSize = 2 + kTagSize + kMaxPadding;

// "vmess: chunk does not authenticate": a tag did not verify.
const Error& chunkAuthError();

class BodyEncoder {
 public:
  BodyEncoder(BodyFormat f, const Key16& key, const Key16& iv);

  // Upper bound of the bytes seal(n bytes) writes.
  size_t maxSealedSize(size_t n) const;
  // Seals data as chunks of up to kMaxChunkPayload (or copies it, without
  // the chunk stream) into out; returns the bytes written. Nothing in,
  // nothing out.
  size_t seal(std::span<const uint8_t> data, std::span<uint8_t> out);
  // The end chunk (nothing without the chunk stream); out holds
  // kMaxEndChunkSize.
  size_t sealEnd(std::span<uint8_t> out);
  // One datagram as one chunk (data.size() <= kMaxPacketPayload); out holds
  // maxSealedSize(data.size()) or, empty data, kMaxEndChunkSize bytes.
  size_t sealPacket(std::span<const uint8_t> data, std::span<uint8_t> out);

 private:
  size_t sealChunk(std::span<const uint8_t> data, uint8_t* out);
  BodyFormat format_;
  std::optional<Aead> aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
  uint16_t count_ = 0;
  std::optional<ShakeStream> mask_;
};

class BodyDecoder {
 public:
  static constexpr size_t kInitialBufferSize = 4096;
  static constexpr size_t kFullBufferSize = 2 + 0xFFFF + 32 * 1024;

  BodyDecoder(BodyFormat f, const Key16& key, const Key16& iv);

  // Free space to receive into (empty after a failure or the end chunk);
  // commit(n) after filling n bytes of it.
  std::span<uint8_t> space();
  void commit(size_t n);
  size_t feed(std::span<const uint8_t> bytes);

  struct ReadResult {
    size_t n = 0;
    Error err;         // only with n == 0; sticky
    bool end = false;  // the end chunk came (only with n == 0)
  };
  // Stream: places as much plaintext as fits into out (non-empty). Packet:
  // one chunk's plaintext per call, cut to out. n == 0 with neither error
  // nor end: more input is needed.
  ReadResult read(std::span<uint8_t> out, bool packet = false);

  // At the end of the input: nil when the body may end there (the end chunk
  // came, or no chunk stream and nothing is held), else the error.
  Error finish() const;

  bool chunked() const { return format_.chunked(); }
  // Received bytes not yet handed out.
  size_t buffered() const { return rx_.available() + rx_.held(); }

 private:
  enum class State { Size, Payload, Ended };
  bool parseSize();  // false: error set

  BodyFormat format_;
  std::optional<Aead> aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
  uint16_t count_ = 0;
  std::optional<ShakeStream> mask_;
  State state_ = State::Size;
  size_t chunkSize_ = 0, padding_ = 0;
  proto::ReceiveBuffer rx_{kInitialBufferSize, kFullBufferSize, 2 + 0xFFFF};
  Error err_;
};

}  // namespace lumarin::proto::vmess
