// IP addresses, UDP endpoints and prefixes as the device core uses them:
// plain values without a socket library, parsed from and printed in the
// UAPI forms ("192.0.2.1:51820", "[2001:db8::1]:51820", "10.0.0.0/8").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumarin::awg {

struct IpAddr {
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
  bool v6 = false;

  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  size_t size() const { return v6 ? 16 : 4; }
  std::span<const uint8_t> bytes() const { return std::span(b.data(), size()); }
  std::string str() const;
  bool operator==(const IpAddr&) const = default;
};

struct Endpoint {
  IpAddr ip;
  uint16_t port = 0;

  // An IP literal and a port; IPv6 in brackets.
  static Result<Endpoint> parse(std::string_view text);
  std::string str() const;
  // The address bytes followed by the port, big-endian (cookie input).
  size_t key(uint8_t out[18]) const;
  bool operator==(const Endpoint&) const = default;
};

struct Prefix {
  IpAddr ip;
  uint8_t bits = 0;

  // "addr/bits" (the host bits are cleared) or a bare address (a host route).
  static Result<Prefix> parse(std::string_view text);
  bool contains(const IpAddr& a) const;
  std::string str() const;
  bool operator==(const Prefix&) const = default;
};

// The source and destination of an IP packet, when it is one.
struct PacketAddrs {
  IpAddr src, dst;
};
std::optional<PacketAddrs> packetAddrs(std::span<const uint8_t> packet);
// The length an IP packet claims in its header (0 when it is not one).
size_t packetLength(std::span<const uint8_t> packet);

}  // namespace lumarin::awg
