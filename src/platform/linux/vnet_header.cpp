#include "platform/linux/vnet_header.h"

#include <cstring>

namespace lumarin::platform::linuxos {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Where the transport header starts and which protocol it is, for packets
// without IPv6 extension headers (the kernel's own offloaded packets and the
// stack's never carry any); 0 when the header does not parse.
struct Transport {
  size_t offset = 0;
  uint8_t protocol = 0;
};
Transport transportOf(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return {};
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > p.size()) return {};
    return {ihl, p[9]};
  }
  if (p[0] >> 4 == 6) {
    if (p.size() < 40) return {};
    return {40, p[6]};
  }
  return {};
}

}  // namespace

VnetHeader VnetHeader::decode(std::span<const uint8_t, kVnetHeaderSize> b) {
  VnetHeader h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.headerLength = le16(&b[2]);
  h.gsoSize = le16(&b[4]);
  h.checksumStart = le16(&b[6]);
  h.checksumOffset = le16(&b[8]);
  return h;
}

void VnetHeader::encode(std::span<uint8_t, kVnetHeaderSize> b) const {
  b[0] = flags;
  b[1] = gsoType;
  putLe16(&b[2], headerLength);
  putLe16(&b[4], gsoSize);
  putLe16(&b[6], checksumStart);
  putLe16(&b[8], checksumOffset);
}

uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  // 32-bit big-endian words into a 64-bit accumulator: no carry is lost
  // before the fold for any packet this side of 16 GiB.
  while (n >= 4) {
    sum += static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += static_cast<uint32_t>(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool completeChecksum(std::span<uint8_t> packet, const VnetHeader& h) {
  size_t start = h.checksumStart, field = start + h.checksumOffset;
  if (start >= packet.size() || field + 2 > packet.size()) return false;
  uint16_t sum = static_cast<uint16_t>(~checksumFold(checksumAdd(0, packet.subspan(start))));
  if (sum == 0 && transportOf(packet).protocol == kUdp) sum = 0xffff;
  putBe16(&packet[field], sum);
  return true;
}

VnetWrite vnetWriteFor(std::span<const uint8_t> packet, size_t mtu) {
  VnetWrite w;
  if (packet.size() <= mtu) return w;
  Transport t = transportOf(packet);
  if (t.protocol != kTcp || t.offset + 20 > packet.size()) return w;
  size_t tcpHeader = static_cast<size_t>(packet[t.offset + 12] >> 4) * 4;
  size_t headers = t.offset + tcpHeader;
  if (tcpHeader < 20 || headers > packet.size() || headers > sizeof w.head || headers >= mtu) return w;

  std::memcpy(w.head, packet.data(), headers);
  // The pseudo-header sum: addresses, protocol and the TCP length.
  bool v4 = packet[0] >> 4 == 4;
  uint64_t sum = v4 ? checksumAdd(0, packet.subspan(12, 8)) : checksumAdd(0, packet.subspan(8, 32));
  sum += kTcp;
  sum += packet.size() - t.offset;
  putBe16(&w.head[t.offset + 16], checksumFold(sum));
  w.headLength = headers;

  w.header.flags = VnetHeader::kNeedsChecksum;
  w.header.gsoType = v4 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6;
  w.header.headerLength = static_cast<uint16_t>(headers);
  w.header.gsoSize = static_cast<uint16_t>(mtu - headers);
  w.header.checksumStart = static_cast<uint16_t>(t.offset);
  w.header.checksumOffset = 16;
  return w;
}

}  // namespace lumarin::platform::linuxos
