#include "engines/awg/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "base/strconv.h"

namespace lumarin::awg {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.b[0] = a;
  ip.b[1] = b;
  ip.b[2] = c;
  ip.b[3] = d;
  return ip;
}

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

Result<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(errorf("%q is not an IP literal and port", std::string(text)));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon)
      return fail(errorf("%q is not an IP literal and port", std::string(text)));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddr::parse(host);
  if (!ip || (text.starts_with("[") != ip->v6))
    return fail(errorf("%q is not an IP literal and port", std::string(text)));
  auto p = parseUint(port, 10, 16);
  if (!p || *p == 0) return fail(errorf("%q has an invalid port", std::string(text)));
  return Endpoint{*ip, uint16_t(*p)};
}

std::string Endpoint::str() const {
  return ip.v6 ? "[" + ip.str() + "]:" + std::to_string(port) : ip.str() + ":" + std::to_string(port);
}

size_t Endpoint::key(uint8_t out[18]) const {
  std::memcpy(out, ip.b.data(), ip.size());
  out[ip.size()] = uint8_t(port >> 8);
  out[ip.size() + 1] = uint8_t(port);
  return ip.size() + 2;
}

Result<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  auto ip = IpAddr::parse(text.substr(0, slash));
  if (!ip) return fail(errorf("%q is not an IP prefix", std::string(text)));
  Prefix p{*ip, uint8_t(ip->v6 ? 128 : 32)};
  if (slash != std::string_view::npos) {
    auto bits = parseUint(text.substr(slash + 1), 10, 8);
    if (!bits || *bits > (ip->v6 ? 128u : 32u)) return fail(errorf("%q is not an IP prefix", std::string(text)));
    p.bits = uint8_t(*bits);
  }
  for (size_t i = 0; i < p.ip.size(); ++i) {
    int keep = int(p.bits) - int(i * 8);
    if (keep >= 8) continue;
    p.ip.b[i] &= keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
  }
  return p;
}

bool Prefix::contains(const IpAddr& a) const {
  if (a.v6 != ip.v6) return false;
  size_t full = bits / 8;
  if (std::memcmp(a.b.data(), ip.b.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a.b[full] & mask) == ip.b[full];
}

std::string Prefix::str() const { return ip.str() + "/" + std::to_string(bits); }

std::optional<PacketAddrs> packetAddrs(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  PacketAddrs out;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    std::memcpy(out.src.b.data(), &p[12], 4);
    std::memcpy(out.dst.b.data(), &p[16], 4);
    return out;
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    out.src.v6 = out.dst.v6 = true;
    std::memcpy(out.src.b.data(), &p[8], 16);
    std::memcpy(out.dst.b.data(), &p[24], 16);
    return out;
  }
  return std::nullopt;
}

size_t packetLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20) return size_t(p[2]) << 8 | p[3];
  if ((p[0] >> 4) == 6 && p.size() >= 40) return 40 + (size_t(p[4]) << 8 | p[5]);
  return 0;
}

}  // namespace lumarin::awg
