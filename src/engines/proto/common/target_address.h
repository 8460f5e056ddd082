// The target address of VLESS, VMess and Mux.Cool: a big-endian port, then
// the address type (1 = IPv4, 2 = domain name, 3 = IPv6) and the address
// (4 bytes, a length byte and 1-255 bytes of name, or 16 bytes). The type
// numbers differ from SOCKS's, and the port comes first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace lumarin::proto {

inline constexpr size_t kMaxTargetAddressSize = 2 + 1 + 1 + 255;

struct TargetAddress {
  std::array<uint8_t, kMaxTargetAddressSize> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

// Encodes "host:port" (IPv6 literals in brackets). IP literals take their
// binary forms; anything else goes as a name for the server to resolve.
Result<TargetAddress> encodeTargetAddress(std::string_view hostport);
Result<TargetAddress> encodeTargetAddress(const HostPort& addr);

struct DecodedTarget {
  HostPort addr;    // IPv4-mapped IPv6 addresses read as IPv4
  size_t size = 0;  // bytes consumed
};

// Decodes the address at the start of `in`: "truncated target address" when
// it ends inside the address, an error for an unknown type or empty name.
Result<DecodedTarget> decodeTargetAddress(std::span<const uint8_t> in);

}  // namespace lumarin::proto
