#include "engines/awg/obfuscation.h"

#include <cstring>

#include "base/format.h"
#include "base/strconv.h"

namespace lumarin::awg {

namespace {

const char* kKeyNames[kMessageKinds] = {"1", "2", "3", "4"};

void protect(const Key& key, std::span<const uint8_t> nonceSrc, std::span<uint8_t> head) {
  std::span<const uint8_t, kHeaderProtectionNonce> nonce(nonceSrc.data(), kHeaderProtectionNonce);
  chachaXor(key, nonce, head);
}

}  // namespace

Result<ValueRange> ValueRange::parse(std::string_view text) {
  auto one = [](std::string_view s) -> Result<uint32_t> {
    auto v = parseUint(s, 10, 32);
    if (!v) return fail(v.error());
    return uint32_t(*v);
  };
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto v = one(text);
    if (!v) return fail(errorf("%q is not a number or a range lo-hi", std::string(text)));
    return ValueRange{*v, *v};
  }
  auto lo = one(text.substr(0, dash));
  auto hi = one(text.substr(dash + 1));
  if (!lo || !hi) return fail(errorf("%q is not a number or a range lo-hi", std::string(text)));
  if (*hi < *lo) return fail(errorf("range %q ends below its start", std::string(text)));
  return ValueRange{*lo, *hi};
}

uint32_t ValueRange::pick() const { return uint32_t(randomBetween(lo, hi)); }

std::string ValueRange::str() const {
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

Error Obfuscation::check(int mtu) const {
  if (jc > kMaxJunkCount) return errorf("jc=%d is more than %d", jc, kMaxJunkCount);
  if (jmin > kMaxDatagram || jmax > kMaxDatagram)
    return errorf("junk sizes are limited to %d bytes", int(kMaxDatagram));
  if (jc > 0 && jmin > jmax) return errorf("jmin=%d is greater than jmax=%d", jmin, jmax);
  for (int k = 0; k < kMessageKinds; ++k) {
    size_t base = k == int(MessageKind::Transport) ? transport::kMinSize + size_t(mtu) : kMessageSize[k];
    if (padding[k] + base + (randomTrailers ? kMaxTrailer + 1 : 0) > kMaxDatagram)
      return errorf("s%s=%d makes a datagram larger than %d bytes", kKeyNames[k], padding[k], int(kMaxDatagram));
  }
  for (int a = 0; a < kMessageKinds; ++a)
    for (int b = a + 1; b < kMessageKinds; ++b)
      if (header[a].overlaps(header[b]))
        return errorf("h%s=%s overlaps h%s=%s", kKeyNames[a], header[a].str(), kKeyNames[b], header[b].str());
  if (headerProtectionKey)
    for (int k = 0; k < kMessageKinds; ++k)
      if (padding[k] < kHeaderProtectionNonce)
        return errorf("header_protection_key needs s%s >= %d", kKeyNames[k], int(kHeaderProtectionNonce));
  if (contentPadding.hi > kMaxDatagram) return errorf("content_padding_addition is limited to %d", int(kMaxDatagram));
  return {};
}

bool Obfuscation::active() const {
  if (jc > 0 || headerProtectionKey || randomTrailers || contentPadding.hi > 0) return true;
  for (int k = 0; k < kMessageKinds; ++k)
    if (padding[k] > 0 || header[k] != ValueRange{kPlainType[k], kPlainType[k]}) return true;
  for (const auto& s : signatures)
    if (!s.empty()) return true;
  return false;
}

size_t Obfuscation::seal(MessageKind k, std::span<uint8_t> buf, size_t len) const {
  size_t pad = padding[int(k)];
  if (pad > 0) randomBytes(buf.first(pad));
  if (headerProtectionKey) protect(*headerProtectionKey, buf.first(pad), buf.subspan(pad, kHeaderProtectionBytes));
  size_t total = pad + len;
  if (randomTrailers) {
    size_t t = randomBetween(0, kMaxTrailer);
    if (t > 0) randomBytes(buf.subspan(total, t));
    uint8_t last = uint8_t(randomBetween(0, 7) << 5 | t);
    buf[total + t] = last;
    total += t + 1;
  }
  return total;
}

std::optional<Obfuscation::Opened> Obfuscation::open(std::span<uint8_t> datagram) const {
  if (randomTrailers) {
    if (datagram.empty()) return std::nullopt;
    size_t t = datagram.back() & kMaxTrailer;
    if (datagram.size() < t + 1) return std::nullopt;
    datagram = datagram.first(datagram.size() - t - 1);
  }
  for (int k = 0; k < kMessageKinds; ++k) {
    size_t pad = padding[k];
    bool isTransport = k == int(MessageKind::Transport);
    if (isTransport ? datagram.size() < pad + transport::kMinSize : datagram.size() != pad + kMessageSize[k]) continue;
    std::span<uint8_t> msg = datagram.subspan(pad);
    uint8_t head[kHeaderProtectionBytes];
    std::memcpy(head, msg.data(), sizeof head);
    if (headerProtectionKey) protect(*headerProtectionKey, datagram.first(pad), std::span(head));
    if (!header[k].contains(loadLE32(head))) continue;
    std::memcpy(msg.data(), head, sizeof head);
    return Opened{MessageKind(k), msg};
  }
  return std::nullopt;
}

}  // namespace lumarin::awg
