// The packet interface between the AmneziaWG device and the userspace network
// stack that rides it.
//
// The device is a point-to-point IP link. The stack hands it whole IP packets
// (IPv4 or IPv6, at most mtu() bytes) to encrypt and send to the peer; the
// device hands every packet the peer sent, once decrypted and found to come
// from an address the peer may use (its allowed IPs), to the inbound sink it
// was given when it was built:
//
//   awg::InboundSink sink = [&stack](std::span<const uint8_t> p) { stack.input(p); };
//   auto dev = awg::Device::create({..., .inbound = sink});
//   stack.setOutput([&dev](std::span<const uint8_t> p) { dev->sendPacket(p); });
//
// Contract:
// - The device runs on the runtime's loop thread. sendPacket copies what it
//   needs before it returns: the caller may reuse the span at once. Called
//   from another thread, it hands a copy over to the loop (bounded) and
//   reports Sent for an accepted hand-off.
// - The sink is called on the loop; its span is valid only during the call.
//   The sink may call sendPacket (an answer sent from inside the sink), but it
//   must not close the device.
// - A packet written while the device has no session with its peer is held
//   (a bounded queue, the oldest dropped first) and makes the device start a
//   handshake; the held packets leave once the handshake completes.
// - After the device is closed, the sink is never called again and
//   sendPacket drops everything.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace lumarin::awg {

// What became of one packet handed to sendPacket.
enum class SendStatus {
  Sent,     // encrypted and handed to the UDP socket
  Queued,   // held until a handshake completes (one has been started)
  Dropped,  // not sent: device closed, no peer, not an IP packet, too large
};

// Receives decrypted IP packets from the device.
using InboundSink = std::function<void(std::span<const uint8_t> ipPacket)>;

// The device as its network stack sees it.
class PacketLink {
 public:
  virtual ~PacketLink() = default;
  // Encrypts ipPacket for the peer and sends it (see SendStatus).
  virtual SendStatus sendPacket(std::span<const uint8_t> ipPacket) = 0;
  // The largest IP packet the link carries in one piece.
  virtual int mtu() const = 0;
};

// Packets held per peer while no session exists.
inline constexpr size_t kMaxQueuedPackets = 128;

}  // namespace lumarin::awg
