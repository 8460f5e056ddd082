// WebSocket framing (RFC 6455) without I/O, for either end of a connection.
//
// FrameEncoder writes frames; a client masks every frame with a fresh key
// from the cryptographic generator (a generator failure fails the frame, it
// never falls back to a weaker source). FrameDecoder takes received bytes
// incrementally and hands out events: pieces of data messages (unmasked,
// possibly split across calls), whole control frames, and errors. It checks
// what the protocol requires (reserved bits, masking by role, control frames
// whole and short, continuation order, close codes, text only as a data
// opcode) and, when a message limit is set, fails a longer message with
// "websocket: message too large" instead of cutting it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumarin::ws {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

enum class Role { Client, Server };

inline constexpr size_t kMaxFrameHeader = 14;
inline constexpr size_t kMaxControlPayload = 125;

class FrameEncoder {
 public:
  explicit FrameEncoder(Role role) : role_(role) {}
  // The size of a frame header for a payload of n bytes.
  size_t headerSize(size_t n) const;
  // Writes the header of a frame with n payload bytes into out (at least
  // headerSize(n) bytes) and returns its size and the mask key it chose
  // (zero for a server). The caller then masks the payload with mask().
  struct Header {
    size_t size = 0;
    uint8_t key[4] = {0, 0, 0, 0};
  };
  Result<Header> header(Opcode op, bool fin, size_t n, std::span<uint8_t> out) const;
  // A whole frame appended to out.
  Error append(Opcode op, bool fin, std::span<const uint8_t> payload, std::vector<uint8_t>& out) const;
  // A close frame's payload: code and reason (cut to fit a control frame).
  static std::vector<uint8_t> closePayload(uint16_t code, std::string_view reason = {});

 private:
  Role role_;
};

// XORs data with the key, starting at byte `offset` of the payload.
void mask(std::span<uint8_t> data, const uint8_t key[4], size_t offset = 0);

class FrameDecoder {
 public:
  // `role` is the side this decoder belongs to: a client rejects masked
  // frames, a server unmasked ones. maxMessage == 0: no limit.
  explicit FrameDecoder(Role role, size_t maxMessage = 0) : role_(role), maxMessage_(maxMessage) {}

  enum class Kind {
    NeedMore,  // nothing more can be decoded from the input given
    Data,      // payload bytes of a data message (maybe empty at the end of a message)
    Ping,
    Pong,
    Close,
    Error,
  };
  struct Event {
    Kind kind = Kind::NeedMore;
    size_t consumed = 0;             // input bytes used by this call
    std::span<const uint8_t> data;   // Data: payload (unmasked in place); Ping/Pong/Close: the payload
    bool messageStart = false;       // Data: first bytes of a message
    bool messageEnd = false;         // Data: the last bytes of a message
    Opcode messageType = Opcode::Binary;
    uint16_t closeCode = 0;          // Close: 1005 when the frame had no code
    std::string_view closeReason;    // Close
    Error err;                       // Error (sticky)
  };

  // Decodes from the start of `in`, which it may unmask in place. Control
  // frames are returned only when whole; a data frame's payload as far as
  // `in` holds it. Call again with the unconsumed rest.
  Event next(std::span<uint8_t> in);

  // Payload bytes of the current data frame not yet returned; the caller may
  // read up to this many straight from the network and report them with
  // consumePayload (they are unmasked by the caller for a server).
  uint64_t payloadRemaining() const { return remaining_; }
  // Reports n bytes of the current frame's payload read outside next().
  // Returns whether this ended the message.
  bool consumePayload(size_t n);

  bool inMessage() const { return inMessage_; }
  bool closed() const { return closed_; }
  const Error& error() const { return err_; }

 private:
  Event failWith(std::string text);

  Role role_;
  size_t maxMessage_;
  uint64_t remaining_ = 0;    // of the current data frame
  uint64_t messageSize_ = 0;  // so far
  bool inFrame_ = false, finalFrame_ = false, inMessage_ = false, closed_ = false;
  bool frameMasked_ = false;
  uint8_t key_[4] = {0, 0, 0, 0};
  uint64_t maskOffset_ = 0;
  Opcode messageType_ = Opcode::Binary;
  Error err_;
};

}  // namespace lumarin::ws
