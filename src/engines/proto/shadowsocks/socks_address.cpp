#include "engines/proto/shadowsocks/socks_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/format.h"

namespace lumarin::ss {

namespace {
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;
}  // namespace

Result<SocksAddress> encodeSocksAddress(const HostPort& addr) {
  SocksAddress out;
  uint8_t* p = out.bytes.data();
  const std::string& host = addr.host;
  if (host.empty()) return fail(errorf("invalid target address %q: empty host", addr.str()));
  // inet_pton reads up to a NUL: "::\0x" must not pass as "::".
  if (host.find('\0') != std::string::npos) return fail(errorf("invalid target address %q: bad host", addr.str()));
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    *p++ = kAtypIPv4;
    std::memcpy(p, &a4, 4);
    p += 4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    *p++ = kAtypIPv6;
    std::memcpy(p, &a6, 16);
    p += 16;
  } else {
    if (host.find(':') != std::string::npos) return fail(errorf("invalid target address %q: bad host", addr.str()));
    if (host.size() > 255)
      return fail(errorf("invalid target address: host name of %d bytes is too long", host.size()));
    *p++ = kAtypDomain;
    *p++ = static_cast<uint8_t>(host.size());
    std::memcpy(p, host.data(), host.size());
    p += host.size();
  }
  *p++ = static_cast<uint8_t>(addr.port >> 8);
  *p++ = static_cast<uint8_t>(addr.port);
  out.size = static_cast<size_t>(p - out.bytes.data());
  return out;
}

Result<SocksAddress> encodeSocksAddress(std::string_view hostport) {
  auto hp = parseHostPort(hostport);
  if (!hp) return fail(errorf("invalid target address: %w", hp.error()));
  return encodeSocksAddress(*hp);
}

Result<DecodedSocksAddress> decodeSocksAddress(std::span<const uint8_t> in) {
  auto truncated = [] { return fail(Error::make("truncated socks address")); };
  if (in.empty()) return truncated();
  DecodedSocksAddress out;
  size_t hostEnd = 0;
  char text[INET6_ADDRSTRLEN];
  switch (in[0]) {
    case kAtypIPv4:
      hostEnd = 1 + 4;
      if (in.size() < hostEnd + 2) return truncated();
      inet_ntop(AF_INET, in.data() + 1, text, sizeof text);
      out.addr.host = text;
      break;
    case kAtypIPv6: {
      hostEnd = 1 + 16;
      if (in.size() < hostEnd + 2) return truncated();
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(kMapped, kMapped + 12, in.data() + 1))
        inet_ntop(AF_INET, in.data() + 13, text, sizeof text);
      else
        inet_ntop(AF_INET6, in.data() + 1, text, sizeof text);
      out.addr.host = text;
      break;
    }
    case kAtypDomain: {
      if (in.size() < 2) return truncated();
      size_t len = in[1];
      if (len == 0) return fail(Error::make("invalid socks address: empty host name"));
      hostEnd = 2 + len;
      if (in.size() < hostEnd + 2) return truncated();
      out.addr.host.assign(reinterpret_cast<const char*>(in.data() + 2), len);
      break;
    }
    default:
      return fail(errorf("invalid socks address type %d", static_cast<int>(in[0])));
  }
  out.addr.port = static_cast<uint16_t>((in[hostEnd] << 8) | in[hostEnd + 1]);
  out.size = hostEnd + 2;
  return out;
}

}  // namespace lumarin::ss
