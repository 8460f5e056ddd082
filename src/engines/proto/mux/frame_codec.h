// Mux.Cool frames without I/O.
//
// Every frame is [metadata length L, 2 bytes][L bytes of metadata][data],
// the metadata being [session id, 2][status][option] and, for New, the
// network (1 TCP, 2 UDP) and the target address (port first). With option
// D (0x01) the frame carries data: [length, 2][bytes]. Status: New (1),
// Keep (2), End (3, option E 0x02: the session failed), KeepAlive (4, its
// data is dropped). Both directions use the same format; a server never
// sends New. XUDP, the extension some servers speak for UDP, puts an
// 8-byte global id after a New frame's address and the datagram's address
// (network, port, type, address) in every Keep frame of the session, both
// ways, so that one session carries datagrams to and from any address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "engines/proto/common/receive_buffer.h"
#include "engines/proto/common/target_address.h"

namespace lumarin::proto::mux {

enum class Status : uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };
enum class Network : uint8_t { Tcp = 1, Udp = 2 };

inline constexpr uint8_t kOptData = 0x01;
inline constexpr uint8_t kOptError = 0x02;
// Peers refuse longer metadata.
inline constexpr size_t kMaxMetadata = 512;
inline constexpr size_t kMaxFrameData = 0xFFFF;
inline constexpr size_t kMaxFrameSize = 2 + kMaxMetadata + 2 + kMaxFrameData;

using GlobalId = std::array<uint8_t, 8>;

// Appends one frame to out. Data (when given) must fit kMaxFrameData.
// With a global id, New opens an XUDP session.
void appendNew(std::vector<uint8_t>& out, uint16_t id, Network net, const TargetAddress& target,
               std::optional<std::span<const uint8_t>> data, const GlobalId* xudp = nullptr);
void appendKeep(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> data);
// An XUDP datagram: a Keep frame with the datagram's address.
void appendKeepTo(std::vector<uint8_t>& out, uint16_t id, const TargetAddress& addr, std::span<const uint8_t> data);
void appendEnd(std::vector<uint8_t>& out, uint16_t id, bool error);
void appendKeepAlive(std::vector<uint8_t>& out);

struct Frame {
  uint16_t id = 0;
  Status status = Status::Keep;
  uint8_t option = 0;
  std::optional<Network> network;  // New, or a Keep with an address
  std::optional<HostPort> target;
  bool hasData() const { return option & kOptData; }
  std::span<const uint8_t> data;  // valid until the decoder's next call
};

// Cuts a received stream into frames, in a proto::ReceiveBuffer that never
// holds more than the largest frame and one more read.
class FrameDecoder {
 public:
  static constexpr size_t kInitialBufferSize = 4096;
  static constexpr size_t kFullBufferSize = kMaxFrameSize + 32 * 1024;

  // Free space to receive into (empty after a failure); commit(n) after
  // filling n bytes.
  std::span<uint8_t> space();
  void commit(size_t n);
  size_t feed(std::span<const uint8_t> bytes);

  // The next whole frame, nothing when more bytes are needed, or an error
  // (sticky) for a malformed one.
  Result<std::optional<Frame>> next();
  // Whether the stream may end here (between frames).
  bool atBoundary() const { return rx_.available() == 0; }

 private:
  proto::ReceiveBuffer rx_{kInitialBufferSize, kFullBufferSize, kMaxFrameSize};
  Error err_;
};

}  // namespace lumarin::proto::mux
