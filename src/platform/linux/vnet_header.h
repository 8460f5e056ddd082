// The virtio-net header that a TUN device opened with IFF_VNET_HDR puts in
// front of every packet, and what the device needs of it in both directions.
//
// With checksum and segmentation offloads on, the kernel hands the reader TCP
// segments of up to 64 KiB whose checksum it left partial (the field holds
// the pseudo-header sum; the reader completes it), and takes segments of up
// to 64 KiB from the writer, cut at gso_size for their receiver. Everything
// here works on bytes alone and never reads past the packet it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumarin::platform::linuxos {

inline constexpr size_t kVnetHeaderSize = 10;

struct VnetHeader {
  static constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;  // IP and TCP headers of a segmented packet
  uint16_t gsoSize = 0;       // payload bytes per segment the kernel cuts
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;

  // Fields in the device's (little-endian) order.
  static VnetHeader decode(std::span<const uint8_t, kVnetHeaderSize> b);
  void encode(std::span<uint8_t, kVnetHeaderSize> b) const;
};

// Completes a checksum the kernel left partial: the ones'-complement sum from
// h.checksumStart to the end, folded into the field at checksumStart +
// checksumOffset (a UDP sum of zero is sent as 0xffff). False, and the
// packet untouched, when the offsets do not fit it.
bool completeChecksum(std::span<uint8_t> packet, const VnetHeader& h);

// How to write `packet` (an IP packet the stack made): a plain header for
// anything that fits in `mtu`, and for a longer TCP segment a segmentation
// header (segments of mtu less its IP and TCP headers) with a partial
// checksum. `head` receives the packet's IP and TCP headers with the TCP
// checksum replaced by the pseudo-header sum, as the kernel wants it; the
// returned length of `head` is 0 when the packet goes as it is. A packet too
// long for `mtu` that is not TCP, or whose headers do not parse, goes as it
// is too (the kernel then refuses or fragments it like any other).
struct VnetWrite {
  VnetHeader header;
  uint8_t head[120];
  size_t headLength = 0;
};
VnetWrite vnetWriteFor(std::span<const uint8_t> packet, size_t mtu);

// The ones'-complement sum of b added to sum, not folded.
uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> b);
uint16_t checksumFold(uint64_t sum);

}  // namespace lumarin::platform::linuxos
