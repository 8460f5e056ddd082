// The SOCKS-style target address that opens every Shadowsocks request and
// every UDP packet: ATYP (1 = IPv4, 3 = domain name, 4 = IPv6), the address
// (4 bytes, a length byte and up to 255 bytes of name, or 16 bytes) and a
// big-endian port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace lumarin::ss {

inline constexpr size_t kMaxSocksAddressSize = 1 + 1 + 255 + 2;

struct SocksAddress {
  std::array<uint8_t, kMaxSocksAddressSize> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

// Encodes "host:port" (IPv6 literals in brackets). IP literals take their
// binary forms, anything else is sent as a name for the server to resolve.
Result<SocksAddress> encodeSocksAddress(std::string_view hostport);
Result<SocksAddress> encodeSocksAddress(const HostPort& addr);

struct DecodedSocksAddress {
  HostPort addr;    // IPv4-mapped IPv6 addresses read as IPv4
  size_t size = 0;  // bytes consumed
};

// Decodes the address at the start of `in`; fails on an unknown type, an
// empty name or input that ends inside the address.
Result<DecodedSocksAddress> decodeSocksAddress(std::span<const uint8_t> in);

}  // namespace lumarin::ss
