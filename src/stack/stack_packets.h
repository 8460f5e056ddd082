// Test and fuzz helper: builds and parses the IPv4/IPv6 TCP and UDP packets
// an app would exchange with the stack through the TUN device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/net.h"

namespace lumarin::stack::testing {

enum TcpFlag : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

struct TcpSegment {
  HostPort src, dst;  // IP literals of one family
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  std::optional<uint16_t> mss;    // MSS option (SYN)
  std::optional<uint8_t> wscale;  // window scale option (SYN)
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> buildTcp(const TcpSegment& s);
std::vector<uint8_t> buildUdp(const HostPort& src, const HostPort& dst, std::span<const uint8_t> payload);

struct Packet {
  int version = 0;
  uint8_t proto = 0;  // 6 TCP, 17 UDP, other: not parsed further
  HostPort src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::vector<uint8_t> payload;
};

// Parses an IPv4 or IPv6 packet with a TCP or UDP header (no IPv6 extension
// headers); nullopt when it is not one.
std::optional<Packet> parsePacket(std::span<const uint8_t> p);

// Makes a mangled packet plausible: fixes the IPv4 total length and header
// checksum, the IPv6 payload length, and the TCP or UDP checksum, as far as
// the bytes allow. Leaves anything it cannot interpret alone.
void fixPacket(std::vector<uint8_t>& p);

std::vector<uint8_t> bytes(std::string_view s);
std::string text(std::span<const uint8_t> b);

}  // namespace lumarin::stack::testing
