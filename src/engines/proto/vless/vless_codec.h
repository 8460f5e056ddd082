// VLESS framing without I/O.
//
// Request (client to server), sent once in front of the client's bytes:
//   [version 0][user id, 16 bytes][addons length M][M bytes of addons]
//   [command: 1 TCP, 2 UDP, 3 Mux.Cool][target address, except for Mux.Cool]
// This client sends no addons (no flow). Response (server to client), in
// front of the server's bytes: [version, equal to the request's][addons
// length N][N bytes of addons]. The rest of each direction is the raw
// stream; for UDP each datagram travels as [length, 2 bytes big-endian]
// [payload].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "engines/proto/common/target_address.h"
#include "engines/proto/common/uuid.h"

namespace lumarin::proto {

enum class VlessCommand : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

inline constexpr uint8_t kVlessVersion = 0;
inline constexpr size_t kMaxVlessRequestSize = 1 + 16 + 1 + 1 + kMaxTargetAddressSize;

struct VlessRequest {
  std::array<uint8_t, kMaxVlessRequestSize> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

// The request header. `target` is ignored for Mux.Cool.
VlessRequest encodeVlessRequest(const Uuid& id, VlessCommand cmd, const TargetAddress& target);

// Reads the response header off the front of the server's stream.
class VlessResponseDecoder {
 public:
  // Takes header bytes from the front of `in` and returns how many it took;
  // the rest of `in` is stream data once done(). Fails (stickily) on a
  // version other than the request's.
  Result<size_t> consume(std::span<const uint8_t> in);
  bool done() const { return state_ == State::Done; }
  // Whether the stream may end here: before any header byte. Ending inside
  // the header is a truncation.
  bool atStart() const { return state_ == State::Version; }

 private:
  enum class State { Version, AddonsLength, Addons, Done };
  State state_ = State::Version;
  size_t addonsLeft_ = 0;
  Error err_;
};

// Datagrams over the stream: [length, 2 bytes big-endian][payload].
inline constexpr size_t kMaxVlessDatagram = 0xFFFF;

// Writes the frame of one datagram (payload.size() <= kMaxVlessDatagram) into
// out (payload.size() + 2 bytes); returns the bytes written.
size_t encodeVlessDatagram(std::span<const uint8_t> payload, std::span<uint8_t> out);

// Splits a received stream into datagrams. The buffer holds at most one
// datagram beyond what was read, so memory stays bounded.
class VlessDatagramDecoder {
 public:
  // Free space to receive into (empty while a whole datagram waits); commit(n)
  // after filling n bytes.
  std::span<uint8_t> space();
  void commit(size_t n);
  size_t feed(std::span<const uint8_t> bytes);

  // The next whole datagram, or nothing yet. The span stays valid until the
  // next call of any method.
  std::optional<std::span<const uint8_t>> next();
  // Whether the stream may end here (between datagrams).
  bool atBoundary() const { return wpos_ == rpos_; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, rpos_ = 0, wpos_ = 0;
};

}  // namespace lumarin::proto
