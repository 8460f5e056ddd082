#include "lumarin/tun2socks/ipv6_refusal.h"

#include <algorithm>
#include <cstring>

namespace lumarin::tun2socks {

namespace {

constexpr size_t kIPv6Header = 40;
constexpr size_t kTCPHeader = 20;
constexpr uint8_t kHopLimit = 64;

constexpr uint8_t kHopByHop = 0, kTCP = 6, kUDP = 17, kRouting = 43, kFragment = 44, kICMPv6 = 58, kNoNext = 59,
                  kDestOpts = 60;
constexpr uint8_t kICMPv6DestUnreachable = 1, kICMPv6EchoRequest = 128;
constexpr uint8_t kCodeAdminProhibited = 1, kCodePortUnreachable = 4;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

const char* const kMalformed = "dropped (malformed)";
const char* const kAdminProhibited = "icmpv6 administratively prohibited";

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// An IPv6 header toward the sender of `in`, for an upper-layer payload.
void writeHeader(uint8_t* out, const uint8_t* in, size_t payloadLen, uint8_t nextHeader) {
  out[0] = 0x60;
  out[1] = out[2] = out[3] = 0;
  put16(out + 4, static_cast<uint16_t>(payloadLen));
  out[6] = nextHeader;
  out[7] = kHopLimit;
  std::memcpy(out + 8, in + 24, 16);  // source = the incoming destination
  std::memcpy(out + 24, in + 8, 16);  // destination = the incoming source
}

// The upper-layer checksum over the IPv6 pseudo-header and the payload that
// follows the header in `pkt`.
uint16_t upperChecksum(const uint8_t* pkt, size_t payloadLen, uint8_t nextHeader) {
  uint64_t sum = 0;
  for (size_t i = 8; i < kIPv6Header; i += 2) sum += be16(pkt + i);
  sum += static_cast<uint32_t>(payloadLen) >> 16;
  sum += static_cast<uint16_t>(payloadLen);
  sum += nextHeader;
  const uint8_t* p = pkt + kIPv6Header;
  size_t i = 0;
  for (; i + 1 < payloadLen; i += 2) sum += be16(p + i);
  if (i < payloadLen) sum += static_cast<uint32_t>(p[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

IPv6Refusal tcpReset(std::span<const uint8_t> pkt, size_t off) {
  if (pkt.size() - off < kTCPHeader) return {kMalformed};
  const uint8_t* tcp = pkt.data() + off;
  size_t dataOffset = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (dataOffset < kTCPHeader || off + dataOffset > pkt.size()) return {kMalformed};
  uint8_t flags = tcp[13];
  if (flags & kRst) return {"dropped (tcp rst)"};

  IPv6Refusal r{"tcp rst"};
  r.reply.assign(kIPv6Header + kTCPHeader, 0);
  uint8_t* out = r.reply.data();
  writeHeader(out, pkt.data(), kTCPHeader, kTCP);
  uint8_t* th = out + kIPv6Header;
  std::memcpy(th, tcp + 2, 2);  // source port = the incoming destination port
  std::memcpy(th + 2, tcp, 2);  // destination port = the incoming source port
  if (flags & kAck) {
    // The segment acknowledged something: a bare RST at that sequence.
    std::memcpy(th + 4, tcp + 8, 4);
    th[13] = kRst;
  } else {
    uint32_t payload = static_cast<uint32_t>(pkt.size() - off - dataOffset);
    uint32_t ack = be32(tcp + 4) + payload + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
    put32(th + 8, ack);
    th[13] = kRst | kAck;
  }
  th[12] = 5 << 4;
  put16(th + 16, upperChecksum(out, kTCPHeader, kTCP));
  return r;
}

IPv6Refusal icmpUnreachable(std::span<const uint8_t> pkt, uint8_t code, const char* note) {
  size_t quoted = std::min(pkt.size(), kICMPv6QuoteLimit);
  size_t payload = 8 + quoted;
  IPv6Refusal r{note};
  r.reply.assign(kIPv6Header + payload, 0);
  uint8_t* out = r.reply.data();
  writeHeader(out, pkt.data(), payload, kICMPv6);
  uint8_t* ih = out + kIPv6Header;
  ih[0] = kICMPv6DestUnreachable;
  ih[1] = code;
  std::memcpy(ih + 8, pkt.data(), quoted);
  put16(ih + 2, upperChecksum(out, payload, kICMPv6));
  return r;
}

}  // namespace

IPv6Refusal refuseIPv6(std::span<const uint8_t> packet) {
  if (packet.size() < kIPv6Header) return {kMalformed};
  size_t payloadLen = be16(packet.data() + 4);
  if (payloadLen == 0 || payloadLen + kIPv6Header > packet.size()) return {kMalformed};
  std::span<const uint8_t> pkt = packet.first(payloadLen + kIPv6Header);

  const uint8_t* src = pkt.data() + 8;
  const uint8_t* dst = pkt.data() + 24;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(src, kZero, 16) == 0 || src[0] == 0xff || dst[0] == 0xff)
    return {"dropped (multicast or unspecified address)", {}, false};

  uint8_t next = pkt[6];
  size_t off = kIPv6Header;
  for (;;) {
    if (next == kHopByHop || next == kRouting || next == kDestOpts) {
      if (pkt.size() - off < 8) return {kMalformed};
      size_t len = (static_cast<size_t>(pkt[off + 1]) + 1) * 8;
      next = pkt[off];
      off += len;
      if (off > pkt.size()) return {kMalformed};
    } else if (next == kFragment) {
      if (pkt.size() - off < 8) return {kMalformed};
      if ((be16(pkt.data() + off + 2) >> 3) != 0) return {"dropped (non-first fragment)"};
      next = pkt[off];
      off += 8;
    } else {
      break;
    }
  }

  switch (next) {
    case kTCP:
      return tcpReset(pkt, off);
    case kUDP:
      return icmpUnreachable(pkt, kCodePortUnreachable, "icmpv6 port unreachable");
    case kICMPv6:
      if (off < pkt.size() && pkt[off] == kICMPv6EchoRequest)
        return icmpUnreachable(pkt, kCodeAdminProhibited, kAdminProhibited);
      return {"dropped (icmpv6)"};
    case kNoNext:
      return {"dropped (no next header)"};
    default:
      return icmpUnreachable(pkt, kCodeAdminProhibited, kAdminProhibited);
  }
}

}  // namespace lumarin::tun2socks
