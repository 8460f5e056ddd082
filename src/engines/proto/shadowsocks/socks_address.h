// The SOCKS-style target address that opens every Shadowsocks request and
// every UDP packet: ATYP (1 = IPv4, 3 = domain name, 4 = IPv6), the address
// (4 bytes, a length byte and up to 255 bytes of name, or 16 bytes) and a
// big-endian port. The codec is the protocol library's, in its SOCKS layout.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "engines/proto/common/target_address.h"

namespace lumarin::ss {

inline constexpr size_t kMaxSocksAddressSize = 1 + 1 + 255 + 2;

using SocksAddress = proto::TargetAddress;
using DecodedSocksAddress = proto::DecodedTarget;

// Encodes "host:port" (IPv6 literals in brackets). IP literals take their
// binary forms, anything else is sent as a name for the server to resolve.
inline Result<SocksAddress> encodeSocksAddress(std::string_view hostport) {
  return proto::encodeAddress(hostport, proto::kSocksLayout);
}
inline Result<SocksAddress> encodeSocksAddress(const HostPort& addr) {
  return proto::encodeAddress(addr, proto::kSocksLayout);
}

// Decodes the address at the start of `in`; fails on an unknown type, an
// empty name or input that ends inside the address.
inline Result<DecodedSocksAddress> decodeSocksAddress(std::span<const uint8_t> in) {
  return proto::decodeAddress(in, proto::kSocksLayout);
}

}  // namespace lumarin::ss
