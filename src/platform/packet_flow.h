// The tunnel device's packet flow: batches of IP packets read from the
// device, and packets written back to it, each with its protocol family.
//
// Family numbers are those of the original platform (IPv4 2, IPv6 30), so
// the host's rules stay as written; the Linux device derives the real
// protocol from the packet's version nibble anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace lumarin::platform {

inline constexpr int kFamilyIPv4 = 2;
inline constexpr int kFamilyIPv6 = 30;

// IPv6 when the high four bits of the first byte are 6, otherwise IPv4 (an
// empty packet included).
int packetFamily(std::span<const uint8_t> packet);

using Packet = std::vector<uint8_t>;

class PacketFlow {
 public:
  using ReadHandler = std::function<void(std::vector<Packet> packets, std::vector<int> families)>;

  virtual ~PacketFlow() = default;
  // Asks for the next batch: once packets are there, handler receives one or
  // more of them, in arrival order. Handlers run one at a time, in the order
  // of their batches, on a thread of the flow's choosing (its delivery
  // queue, or the device's reader for a small batch).
  // Each call delivers one batch; calls made before a batch arrives are
  // served in order, one batch each. After close the handlers of pending and
  // later calls are never run, which ends a read loop that re-arms itself.
  virtual void readPackets(ReadHandler handler) = 0;
  // Writes packets (with one family per packet) to the device. Returns false
  // when the lists differ in length or any packet could not be written;
  // failures are counted, never silently dropped.
  virtual bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& families) = 0;
  // Writes one packet; a device that can writes it without a copy.
  virtual bool writePacket(std::span<const uint8_t> packet, int family) {
    return writePackets({Packet(packet.begin(), packet.end())}, {family});
  }
  // Packets that could not be written since the flow was opened.
  virtual uint64_t writeFailures() const = 0;
  // True when the device takes and delivers TCP segments longer than its MTU
  // (up to 64 KiB; it cuts them for their receiver), so the stack may send
  // such segments.
  virtual bool largeSegments() const { return false; }
};

}  // namespace lumarin::platform
