#include "engines/proto/common/target_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/format.h"

namespace lumarin::proto {

Result<TargetAddress> encodeAddress(const HostPort& addr, const AddressLayout& layout) {
  TargetAddress out;
  uint8_t* p = out.bytes.data();
  const std::string& host = addr.host;
  if (host.empty()) return fail(errorf("invalid target address %q: empty host", addr.str()));
  // inet_pton reads up to a NUL: "::\0x" must not pass as "::".
  if (host.find('\0') != std::string::npos) return fail(errorf("invalid target address %q: bad host", addr.str()));
  auto port = [&] {
    *p++ = static_cast<uint8_t>(addr.port >> 8);
    *p++ = static_cast<uint8_t>(addr.port);
  };
  if (layout.portFirst) port();
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    *p++ = layout.ipv4;
    std::memcpy(p, &a4, 4);
    p += 4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    *p++ = layout.ipv6;
    std::memcpy(p, &a6, 16);
    p += 16;
  } else {
    if (host.find(':') != std::string::npos) return fail(errorf("invalid target address %q: bad host", addr.str()));
    if (host.size() > 255)
      return fail(errorf("invalid target address: host name of %d bytes is too long", host.size()));
    *p++ = layout.domain;
    *p++ = static_cast<uint8_t>(host.size());
    std::memcpy(p, host.data(), host.size());
    p += host.size();
  }
  if (!layout.portFirst) port();
  out.size = static_cast<size_t>(p - out.bytes.data());
  return out;
}

Result<TargetAddress> encodeAddress(std::string_view hostport, const AddressLayout& layout) {
  auto hp = parseHostPort(hostport);
  if (!hp) return fail(errorf("invalid target address: %w", hp.error()));
  return encodeAddress(*hp, layout);
}

Result<DecodedTarget> decodeAddress(std::span<const uint8_t> in, const AddressLayout& layout) {
  auto truncated = [&] { return fail(Error::make(std::string("truncated ") + layout.noun)); };
  // Where the type byte sits, and the port's two bytes when they come first.
  const size_t at = layout.portFirst ? 2 : 0;
  if (in.size() < at + 1) return truncated();
  const uint8_t type = in[at];
  size_t hostEnd;
  DecodedTarget out;
  char text[INET6_ADDRSTRLEN];
  if (type == layout.ipv4) {
    hostEnd = at + 1 + 4;
    if (in.size() < hostEnd) return truncated();
    inet_ntop(AF_INET, in.data() + at + 1, text, sizeof text);
    out.addr.host = text;
  } else if (type == layout.ipv6) {
    hostEnd = at + 1 + 16;
    if (in.size() < hostEnd) return truncated();
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, in.data() + at + 1))
      inet_ntop(AF_INET, in.data() + at + 13, text, sizeof text);
    else
      inet_ntop(AF_INET6, in.data() + at + 1, text, sizeof text);
    out.addr.host = text;
  } else if (type == layout.domain) {
    if (in.size() < at + 2) return truncated();
    size_t len = in[at + 1];
    if (len == 0) return fail(Error::make(std::string("invalid ") + layout.noun + ": empty host name"));
    hostEnd = at + 2 + len;
    if (in.size() < hostEnd) return truncated();
    out.addr.host.assign(reinterpret_cast<const char*>(in.data() + at + 2), len);
  } else {
    return fail(errorf("invalid %s type %d", layout.noun, static_cast<int>(type)));
  }
  if (layout.portFirst) {
    out.addr.port = static_cast<uint16_t>((in[0] << 8) | in[1]);
    out.size = hostEnd;
  } else {
    if (in.size() < hostEnd + 2) return truncated();
    out.addr.port = static_cast<uint16_t>((in[hostEnd] << 8) | in[hostEnd + 1]);
    out.size = hostEnd + 2;
  }
  return out;
}

}  // namespace lumarin::proto
