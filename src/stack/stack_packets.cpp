#include "stack/stack_packets.h"

#include <arpa/inet.h>

#include <cstring>

namespace lumarin::stack::testing {

namespace {

struct Addr {
  bool v6 = false;
  uint8_t b[16] = {};
};

Addr parseAddr(const std::string& s) {
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.b) == 1) return a;
  a.v6 = true;
  inet_pton(AF_INET6, s.c_str(), a.b);
  return a;
}

std::string addrText(const uint8_t* b, bool v6) {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, b, out, sizeof out);
  return out;
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

uint32_t sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
  if (n % 2) acc += static_cast<uint32_t>(p[n - 1]) << 8;
  return acc;
}
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc & 0xffff);
}

// The transport checksum over the pseudo-header of an IPv4 or IPv6 packet
// whose transport header starts at off; csumAt is the checksum's offset in
// the transport header.
void setTransportChecksum(std::vector<uint8_t>& p, bool v6, size_t off, uint8_t proto, size_t csumAt) {
  size_t len = p.size() - off;
  if (off + csumAt + 2 > p.size()) return;
  put16(&p[off + csumAt], 0);
  uint32_t acc = 0;
  if (v6) {
    acc = sum(&p[8], 32);
    acc += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  } else {
    acc = sum(&p[12], 8);
    acc += static_cast<uint32_t>(len);
  }
  acc += proto;
  acc = sum(&p[off], len, acc);
  uint16_t c = fold(acc);
  if (proto == 17 && c == 0) c = 0xffff;
  put16(&p[off + csumAt], c);
}

std::vector<uint8_t> ipPacket(const Addr& src, const Addr& dst, uint8_t proto, size_t transportLen) {
  std::vector<uint8_t> p;
  if (!src.v6) {
    p.assign(20 + transportLen, 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<uint32_t>(p.size()));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.b, 4);
    std::memcpy(&p[16], dst.b, 4);
    put16(&p[10], fold(sum(p.data(), 20)));
  } else {
    p.assign(40 + transportLen, 0);
    p[0] = 0x60;
    put16(&p[4], static_cast<uint32_t>(transportLen));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.b, 16);
    std::memcpy(&p[24], dst.b, 16);
  }
  return p;
}

}  // namespace

std::vector<uint8_t> buildTcp(const TcpSegment& s) {
  Addr src = parseAddr(s.src.host), dst = parseAddr(s.dst.host);
  size_t hlen = 20 + (s.mss ? 4 : 0) + (s.wscale ? 4 : 0);
  auto p = ipPacket(src, dst, 6, hlen + s.payload.size());
  size_t off = src.v6 ? 40 : 20;
  uint8_t* t = &p[off];
  put16(t, s.src.port);
  put16(t + 2, s.dst.port);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = static_cast<uint8_t>((hlen / 4) << 4);
  t[13] = s.flags;
  put16(t + 14, s.window);
  size_t opt = 20;
  if (s.mss) {
    t[opt] = 2;
    t[opt + 1] = 4;
    put16(t + opt + 2, *s.mss);
    opt += 4;
  }
  if (s.wscale) {
    t[opt] = 1;  // NOP, then the 3-byte option
    t[opt + 1] = 3;
    t[opt + 2] = 3;
    t[opt + 3] = *s.wscale;
  }
  if (!s.payload.empty()) std::memcpy(t + hlen, s.payload.data(), s.payload.size());
  setTransportChecksum(p, src.v6, off, 6, 16);
  return p;
}

std::vector<uint8_t> buildUdp(const HostPort& s, const HostPort& d, std::span<const uint8_t> payload) {
  Addr src = parseAddr(s.host), dst = parseAddr(d.host);
  auto p = ipPacket(src, dst, 17, 8 + payload.size());
  size_t off = src.v6 ? 40 : 20;
  put16(&p[off], s.port);
  put16(&p[off + 2], d.port);
  put16(&p[off + 4], static_cast<uint32_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(&p[off + 8], payload.data(), payload.size());
  setTransportChecksum(p, src.v6, off, 17, 6);
  return p;
}

std::optional<Packet> parsePacket(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  Packet out;
  size_t off;
  out.version = p[0] >> 4;
  if (out.version == 4) {
    if (p.size() < 20) return std::nullopt;
    off = static_cast<size_t>(p[0] & 0x0f) * 4;
    size_t total = get16(&p[2]);
    if (off < 20 || total < off || total > p.size()) return std::nullopt;
    p = p.first(total);
    out.proto = p[9];
    out.src.host = addrText(&p[12], false);
    out.dst.host = addrText(&p[16], false);
  } else if (out.version == 6) {
    if (p.size() < 40) return std::nullopt;
    off = 40;
    size_t total = 40 + static_cast<size_t>(get16(&p[4]));
    if (total > p.size()) return std::nullopt;
    p = p.first(total);
    out.proto = p[6];
    out.src.host = addrText(&p[8], true);
    out.dst.host = addrText(&p[24], true);
  } else {
    return std::nullopt;
  }
  if (out.proto == 6) {
    if (p.size() < off + 20) return std::nullopt;
    const uint8_t* t = &p[off];
    size_t hlen = static_cast<size_t>(t[12] >> 4) * 4;
    if (hlen < 20 || off + hlen > p.size()) return std::nullopt;
    out.src.port = get16(t);
    out.dst.port = get16(t + 2);
    out.seq = get32(t + 4);
    out.ack = get32(t + 8);
    out.flags = t[13];
    out.window = get16(t + 14);
    out.payload.assign(p.begin() + static_cast<long>(off + hlen), p.end());
  } else if (out.proto == 17) {
    if (p.size() < off + 8) return std::nullopt;
    out.src.port = get16(&p[off]);
    out.dst.port = get16(&p[off + 2]);
    out.payload.assign(p.begin() + static_cast<long>(off + 8), p.end());
  }
  return out;
}

void fixPacket(std::vector<uint8_t>& p) {
  if (p.empty()) return;
  int version = p[0] >> 4;
  size_t off;
  uint8_t proto;
  bool v6 = version == 6;
  if (version == 4) {
    if (p.size() < 20) return;
    p[0] = 0x45;
    off = 20;
    if (p.size() > 0xffff) return;
    put16(&p[2], static_cast<uint32_t>(p.size()));
    proto = p[9];
    put16(&p[10], 0);
    put16(&p[10], fold(sum(p.data(), 20)));
  } else if (v6) {
    if (p.size() < 40 || p.size() - 40 > 0xffff) return;
    off = 40;
    put16(&p[4], static_cast<uint32_t>(p.size() - 40));
    proto = p[6];
  } else {
    return;
  }
  if (proto == 6 && p.size() >= off + 20) {
    size_t hlen = static_cast<size_t>(p[off + 12] >> 4) * 4;
    if (hlen < 20 || off + hlen > p.size()) p[off + 12] = 0x50;
    setTransportChecksum(p, v6, off, 6, 16);
  } else if (proto == 17 && p.size() >= off + 8) {
    put16(&p[off + 4], static_cast<uint32_t>(p.size() - off));
    setTransportChecksum(p, v6, off, 17, 6);
  }
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace lumarin::stack::testing
