// The target address that opens a proxy request, in the two layouts the
// protocols use. Both carry an address type, the address (4 bytes, a length
// byte and 1-255 bytes of name, or 16 bytes) and a big-endian port:
//  - VLESS, VMess and Mux.Cool: the port first, then type 1 = IPv4,
//    2 = domain name, 3 = IPv6;
//  - SOCKS and Shadowsocks: type 1 = IPv4, 3 = domain name, 4 = IPv6, the
//    address, then the port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace lumarin::proto {

struct AddressLayout {
  uint8_t ipv4, domain, ipv6;
  bool portFirst;
  const char* noun;  // what decoding errors call it
};
inline constexpr AddressLayout kTargetLayout{1, 2, 3, true, "target address"};
inline constexpr AddressLayout kSocksLayout{1, 3, 4, false, "socks address"};

inline constexpr size_t kMaxTargetAddressSize = 2 + 1 + 1 + 255;

struct TargetAddress {
  std::array<uint8_t, kMaxTargetAddressSize> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

// Encodes "host:port" (IPv6 literals in brackets). IP literals take their
// binary forms; anything else goes as a name for the server to resolve.
Result<TargetAddress> encodeAddress(const HostPort& addr, const AddressLayout& layout);
Result<TargetAddress> encodeAddress(std::string_view hostport, const AddressLayout& layout);

struct DecodedTarget {
  HostPort addr;    // IPv4-mapped IPv6 addresses read as IPv4
  size_t size = 0;  // bytes consumed
};

// Decodes the address at the start of `in`: "truncated <noun>" when it ends
// inside the address, an error for an unknown type or an empty name.
Result<DecodedTarget> decodeAddress(std::span<const uint8_t> in, const AddressLayout& layout);

// The VLESS, VMess and Mux.Cool layout.
inline Result<TargetAddress> encodeTargetAddress(const HostPort& addr) { return encodeAddress(addr, kTargetLayout); }
inline Result<TargetAddress> encodeTargetAddress(std::string_view hostport) {
  return encodeAddress(hostport, kTargetLayout);
}
inline Result<DecodedTarget> decodeTargetAddress(std::span<const uint8_t> in) {
  return decodeAddress(in, kTargetLayout);
}

}  // namespace lumarin::proto
