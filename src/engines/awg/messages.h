// WireGuard message layouts. Every message starts with a 32-bit
// little-endian type word (1 to 4 in plain WireGuard; AmneziaWG replaces it
// with the configured header values h1 to h4):
//
//   initiation (148):  type | sender | ephemeral(32) | static(32+16) | timestamp(12+16) | mac1 | mac2
//   response    (92):  type | sender | receiver | ephemeral(32) | empty(0+16) | mac1 | mac2
//   cookie reply(64):  type | receiver | nonce(24) | cookie(16+16)
//   transport  (32+):  type | receiver | counter(8, LE) | packet(n+16)
//
// Offsets and sizes below; little-endian helpers for the integer fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarin::awg {

enum class MessageKind : int { Initiation = 0, Response = 1, CookieReply = 2, Transport = 3 };
inline constexpr int kMessageKinds = 4;

// The plain WireGuard type words.
inline constexpr uint32_t kPlainType[kMessageKinds] = {1, 2, 3, 4};

namespace init {
inline constexpr size_t kType = 0, kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132,
                        kSize = 148;
}
namespace resp {
inline constexpr size_t kType = 0, kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76,
                        kSize = 92;
}
namespace cookie {
inline constexpr size_t kType = 0, kReceiver = 4, kNonce = 8, kCookie = 32, kSize = 64;
}
namespace transport {
inline constexpr size_t kType = 0, kReceiver = 4, kCounter = 8, kHeaderSize = 16, kMinSize = 32;
}

// The fixed size of each handshake message (0 for transport, whose size varies).
inline constexpr size_t kMessageSize[kMessageKinds] = {init::kSize, resp::kSize, cookie::kSize, 0};

// TAI64N timestamps are 12 bytes.
inline constexpr size_t kTimestampSize = 12;

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void storeLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t loadLE64(const uint8_t* p) { return uint64_t(loadLE32(p)) | uint64_t(loadLE32(p + 4)) << 32; }
inline void storeLE64(uint8_t* p, uint64_t v) {
  storeLE32(p, uint32_t(v));
  storeLE32(p + 4, uint32_t(v >> 32));
}

}  // namespace lumarin::awg
