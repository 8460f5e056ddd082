#include "lumarin/config/awg/awg_validate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "lumarin/config/awg/awg_config.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::config {

using configyaml::ConfigNode;

namespace {

constexpr int64_t kDatagramMax = 65535;  // one UDP datagram, and the device's buffer
constexpr int64_t kDefaultMTU = 1280;
constexpr int64_t kMaxTunnelMTU = 65503;  // 65535 minus the transport message overhead
constexpr int64_t kJunkCountMax = 128;    // AmneziaWG's documented maximum for jc
constexpr int64_t kUint32Max = 4294967295;
constexpr int64_t kHeaderProtectionMinPadding = 12;

// Message sizes of WireGuard's handshake initiation, response and cookie
// reply, and the transport message overhead over the in-tunnel packet.
constexpr int64_t kInitiationSize = 148;
constexpr int64_t kResponseSize = 92;
constexpr int64_t kCookieReplySize = 64;
constexpr int64_t kTransportOverhead = 32;

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Go's strings.Fields: the words between runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8Decode(s.substr(i));
    if (isSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One tag of a signature packet: its kind and the bytes it stands for, or a
// negative length to report.
struct TagSize {
  int64_t bytes = 0;
  bool negative = false;
};

TagSize tagSize(const std::vector<std::string_view>& words) {
  if (words.empty()) return {};
  std::string_view kind = words[0];
  if (kind == "t") return {4};
  if (words.size() < 2) return {};
  std::string_view arg = words[1];
  if (kind == "b") {
    if (arg.starts_with("0x")) arg.remove_prefix(2);
    return {static_cast<int64_t>(arg.size() / 2)};
  }
  if (kind == "r" || kind == "rc" || kind == "rd" || kind == "dz") {
    auto n = parseInt(arg, 10, 64);
    int64_t v = 0;
    if (n)
      v = *n;
    else if (is(n.error(), errRange()))
      v = arg.starts_with("-") ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return {v, v < 0};
  }
  return {};
}

// Walks the tags; stops at the first negative length or at the first tag
// that takes the total past one datagram. Returns the error (if any) and the
// total (saturated at one past the limit).
std::pair<Error, int64_t> scanSignature(std::string_view name, std::string_view text) {
  int64_t total = 0;
  size_t pos = 0;
  for (;;) {
    size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
    auto words = fields(text.substr(lt + 1, gt - lt - 1));
    TagSize t = tagSize(words);
    if (t.negative)
      return {errorf("awg %s: <%s %s> has a negative length (the device would panic on the first handshake)", name,
                     words[0], words[1]),
              total};
    // Compared without adding, so a clamped 64-bit length cannot wrap.
    if (t.bytes > kDatagramMax - total)
      return {errorf("awg %s is over %d bytes: a signature packet is one UDP datagram", name, kDatagramMax),
              kDatagramMax + 1};
    total += t.bytes;
  }
  return {Error(), total};
}

Error checkPeer0(const AWGPeer& p) {
  const int i = 0;
  if (p.publicKey.empty()) return errorf("awg peer %d has no publicKey", i);
  if (auto k = awgKeyHex(p.publicKey); !k) return errorf("awg peer %d publicKey: %w", i, k.error());
  if (!p.presharedKey.empty())
    if (auto k = awgKeyHex(p.presharedKey); !k) return errorf("awg peer %d presharedKey: %w", i, k.error());
  if (p.endpoint.empty()) return errorf("awg peer %d has no endpoint", i);
  auto hp = splitHostPort(p.endpoint);
  if (!hp) return errorf("awg peer %d endpoint %q: %w", i, p.endpoint, hp.error());
  if (trimSpace(hp->first).empty()) return errorf("awg peer %d endpoint %q has no host", i, p.endpoint);
  auto port = parseInt(hp->second, 10, 64);
  if (!port || *port < 1 || *port > 65535) return errorf("awg peer %d endpoint %q has an invalid port", i, p.endpoint);
  return {};
}

}  // namespace

Result<std::string> awgKeyHex(std::string_view key) {
  std::string_view t = trimSpace(key);
  if (t.size() == 64 && std::all_of(t.begin(), t.end(), isHexDigit)) {
    std::string out(t);
    for (char& c : out)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto raw = base64::decode(t, base64::Encoding::Std);
  if (raw && raw->size() == 32) return toHex(*raw);
  return fail(Error::make("not a 32-byte key in base64 or hex"));
}

std::optional<boost::asio::ip::address> awgParseIP(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    std::array<unsigned char, 4> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  // A zone names an interface; it is accepted as text and not kept.
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    if (pct + 1 == s.size()) return std::nullopt;
    s.resize(pct);
  }
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return boost::asio::ip::address(boost::asio::ip::address_v6(b));
}

Result<boost::asio::ip::address> awgParseLocalAddr(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (size_t slash = t.rfind('/'); slash != std::string_view::npos) {
    std::string_view addr = t.substr(0, slash), bits = t.substr(slash + 1);
    auto ip = addr.find('%') == std::string_view::npos ? awgParseIP(addr) : std::nullopt;
    bool digits = !bits.empty() && bits.size() <= 3 &&
                  std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                  !(bits.size() > 1 && bits[0] == '0');
    if (ip && digits) {
      int n = 0;
      std::from_chars(bits.data(), bits.data() + bits.size(), n);
      if (n <= (ip->is_v4() ? 32 : 128)) return *ip;
    }
  } else if (auto ip = awgParseIP(t)) {
    return *ip;
  }
  return fail(Error::make("not an IP or CIDR"));
}

Error awgLineSafe(std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return errorf("awg %s contains a line break (the UAPI document is line-based; it would be applied as extra keys)",
                name);
}

std::string awgUAPIValue(const ConfigNode& v) {
  switch (v.kind()) {
    case ConfigNode::Kind::Nil:
      return {};
    case ConfigNode::Kind::Int:
      return std::to_string(*v.integer());
    case ConfigNode::Kind::Uint:
      return std::to_string(*v.uinteger());
    case ConfigNode::Kind::Bool:
      return *v.boolean() ? "true" : "false";
    case ConfigNode::Kind::String:
      return std::string(trimSpace(*v.str()));
    case ConfigNode::Kind::Float: {
      double f = *v.floating();
      if (std::isnan(f)) return "NaN";
      if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    default:
      return std::string(trimSpace(v.goValueText()));
  }
}

Error awgCheckUAPI(std::string_view prefix, const std::map<std::string, ConfigNode>& uapi) {
  for (const auto& [key, value] : uapi) {
    if (key.find_first_of("=\r\n \t") != std::string::npos || trimSpace(key) != key)
      return errorf("awg %suapi key %q is not a UAPI key (no '=', whitespace or line breaks)", prefix, key);
    if (Error e = awgLineSafe(std::string(prefix) + "uapi." + key, awgUAPIValue(value))) return e;
  }
  return {};
}

Error awgCheckSignaturePacket(std::string_view name, std::string_view text) { return scanSignature(name, text).first; }

size_t awgSignaturePacketSize(std::string_view text) {
  auto [err, total] = scanSignature("", text);
  return err ? static_cast<size_t>(kDatagramMax + 1) : static_cast<size_t>(total);
}

Error AWGConfig::validate() const {
  if (privateKey.empty()) return Error::make("awg config has no privateKey");
  if (auto k = awgKeyHex(privateKey); !k) return errorf("awg privateKey: %w", k.error());

  if (address.empty()) return Error::make("awg config has no address (the tunnel's own IP)");
  for (const std::string& a : address)
    if (auto ip = awgParseLocalAddr(a); !ip) return errorf("awg address %q: %w", a, ip.error());

  if (peers.empty()) return Error::make("awg config has no peers");
  if (peers.size() > 1)
    return errorf(
        "awg config has %d peers; this core supports exactly one (firstHop, the desktop bypass route and the route "
        "log all describe peer[0])",
        peers.size());
  if (Error e = checkPeer0(peers[0])) return e;

  const std::pair<std::string_view, const std::string*> lineFields[] = {
      {"h1", &h1},
      {"h2", &h2},
      {"h3", &h3},
      {"h4", &h4},
      {"i1", &i1},
      {"i2", &i2},
      {"i3", &i3},
      {"i4", &i4},
      {"i5", &i5},
      {"contentPaddingAddition", &contentPaddingAddition},
      {"rekeyAfterTime", &rekeyAfterTime},
      {"rekeyTimeout", &rekeyTimeout},
      {"rejectAfterTime", &rejectAfterTime},
      {"keepaliveTimeout", &keepaliveTimeout},
      {"maxHandshakeAttempts", &maxHandshakeAttempts},
  };
  for (const auto& [name, value] : lineFields)
    if (Error e = awgLineSafe(name, trimSpace(*value))) return e;

  if (Error e = awgCheckUAPI("", uapi)) return e;

  for (size_t i = 0; i < peers.size(); ++i) {
    const AWGPeer& p = peers[i];
    if (Error e = awgLineSafe(format("peer %d endpoint", i), p.endpoint)) return e;
    if (Error e = awgLineSafe(format("peer %d persistentKeepalive", i), trimSpace(p.persistentKeepalive))) return e;
    for (const std::string& ip : p.allowedIps)
      if (Error e = awgLineSafe(format("peer %d allowedIps", i), trimSpace(ip))) return e;
    if (Error e = awgCheckUAPI(format("peer %d ", i), p.uapi)) return e;
  }

  // Paddings against the device's datagram buffer. The full-size transport
  // packet grows with the in-tunnel MTU the device will use.
  int64_t tunnelMTU = mtu <= 0 ? kDefaultMTU : std::min(mtu, kMaxTunnelMTU);
  const std::tuple<std::string_view, const std::optional<int64_t>*, int64_t> paddings[] = {
      {"s1", &s1, kInitiationSize},
      {"s2", &s2, kResponseSize},
      {"s3", &s3, kCookieReplySize},
      {"s4", &s4, tunnelMTU + kTransportOverhead},
  };
  for (const auto& [name, value, size] : paddings) {
    if (!*value) continue;
    int64_t v = **value;
    if (v < 0 || v > kDatagramMax) return errorf("awg %s=%d is out of range (0-65535)", name, v);
    if (v + size > kDatagramMax)
      return errorf(
          "awg %s=%d is too large for this build's device buffer: padding + %d message bytes = %d, the device holds "
          "%d per datagram (%s <= %d%s)",
          name, v, size, v + size, kDatagramMax, name, kDatagramMax - size,
          name == "s4" ? format(" at mtu=%d", tunnelMTU) : std::string());
  }

  const std::pair<std::string_view, const std::optional<int64_t>*> junk[] = {
      {"jc", &jc}, {"jmin", &jmin}, {"jmax", &jmax}};
  for (const auto& [name, value] : junk)
    if (*value && (**value < 0 || **value > kUint32Max))
      return errorf("awg %s=%d is out of range (0-%d)", name, **value, kUint32Max);
  if (jc && *jc > kJunkCountMax)
    return errorf(
        "awg jc=%d is more than %d, AmneziaWG's documented maximum (1 <= Jc <= %d): the device builds that many junk "
        "datagrams, puts the set i1-i5 in front of them, and sends them all ahead of every handshake initiation",
        *jc, kJunkCountMax, kJunkCountMax);
  if (jmin && jmax && *jmax < *jmin) return errorf("awg jmin=%d is greater than jmax=%d", *jmin, *jmax);
  if (jc && *jc >= 1 && !(jmin && jmax))
    return errorf(
        "awg jc=%d requires both jmin and jmax (a partial junk range makes the device allocate ~4 GB per handshake)",
        *jc);

  for (const auto& [name, value] : awgSignaturePackets(*this))
    if (Error e = awgCheckSignaturePacket(name, *value)) return e;

  if (mtu != 0 && (mtu < 68 || mtu > 65535))
    return errorf("awg mtu=%d is out of range (68-65535; omit it for the default %d)", mtu, kDefaultMTU);

  if (!headerProtectionKey.empty()) {
    if (auto k = awgKeyHex(headerProtectionKey); !k) return errorf("awg headerProtectionKey: %w", k.error());
    for (const auto& [name, value, size] : paddings)
      if (!*value || **value < kHeaderProtectionMinPadding)
        return errorf(
            "awg headerProtectionKey requires %s >= 12 (AWG3 derives the header-protection nonce from the S1-S4 "
            "padding)",
            name);
  }
  return {};
}

}  // namespace lumarin::config
