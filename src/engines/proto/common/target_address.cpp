#include "engines/proto/common/target_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/format.h"

namespace lumarin::proto {

namespace {
constexpr uint8_t kTypeIPv4 = 1;
constexpr uint8_t kTypeDomain = 2;
constexpr uint8_t kTypeIPv6 = 3;
}  // namespace

Result<TargetAddress> encodeTargetAddress(const HostPort& addr) {
  TargetAddress out;
  uint8_t* p = out.bytes.data();
  const std::string& host = addr.host;
  if (host.empty()) return fail(errorf("invalid target address %q: empty host", addr.str()));
  // inet_pton reads up to a NUL: "::\0x" must not pass as "::".
  if (host.find('\0') != std::string::npos) return fail(errorf("invalid target address %q: bad host", addr.str()));
  *p++ = static_cast<uint8_t>(addr.port >> 8);
  *p++ = static_cast<uint8_t>(addr.port);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    *p++ = kTypeIPv4;
    std::memcpy(p, &a4, 4);
    p += 4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    *p++ = kTypeIPv6;
    std::memcpy(p, &a6, 16);
    p += 16;
  } else {
    if (host.find(':') != std::string::npos) return fail(errorf("invalid target address %q: bad host", addr.str()));
    if (host.size() > 255)
      return fail(errorf("invalid target address: host name of %d bytes is too long", host.size()));
    *p++ = kTypeDomain;
    *p++ = static_cast<uint8_t>(host.size());
    std::memcpy(p, host.data(), host.size());
    p += host.size();
  }
  out.size = static_cast<size_t>(p - out.bytes.data());
  return out;
}

Result<TargetAddress> encodeTargetAddress(std::string_view hostport) {
  auto hp = parseHostPort(hostport);
  if (!hp) return fail(errorf("invalid target address: %w", hp.error()));
  return encodeTargetAddress(*hp);
}

Result<DecodedTarget> decodeTargetAddress(std::span<const uint8_t> in) {
  auto truncated = [] { return fail(Error::make("truncated target address")); };
  if (in.size() < 3) return truncated();
  DecodedTarget out;
  out.addr.port = static_cast<uint16_t>((in[0] << 8) | in[1]);
  char text[INET6_ADDRSTRLEN];
  switch (in[2]) {
    case kTypeIPv4:
      if (in.size() < 3 + 4) return truncated();
      inet_ntop(AF_INET, in.data() + 3, text, sizeof text);
      out.addr.host = text;
      out.size = 3 + 4;
      break;
    case kTypeIPv6: {
      if (in.size() < 3 + 16) return truncated();
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(kMapped, kMapped + 12, in.data() + 3))
        inet_ntop(AF_INET, in.data() + 15, text, sizeof text);
      else
        inet_ntop(AF_INET6, in.data() + 3, text, sizeof text);
      out.addr.host = text;
      out.size = 3 + 16;
      break;
    }
    case kTypeDomain: {
      if (in.size() < 4) return truncated();
      size_t len = in[3];
      if (len == 0) return fail(Error::make("invalid target address: empty host name"));
      if (in.size() < 4 + len) return truncated();
      out.addr.host.assign(reinterpret_cast<const char*>(in.data() + 4), len);
      out.size = 4 + len;
      break;
    }
    default:
      return fail(errorf("invalid target address type %d", static_cast<int>(in[2])));
  }
  return out;
}

}  // namespace lumarin::proto
