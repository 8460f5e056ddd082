#include "engines/proto/vmess/header.h"

#include <algorithm>
#include <cstring>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "base/format.h"

namespace lumarin::proto::vmess {

namespace {

constexpr uint8_t kVersion = 1;

bool cpuHasAes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
  return getauxval(AT_HWCAP) & HWCAP_AES;
#else
  return false;
#endif
}

uint32_t fnv1a(std::span<const uint8_t> data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

void putU16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

size_t getU16(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

using Nonce = std::array<uint8_t, kNonceSize>;
Nonce nonce12(const Digest& d) {
  Nonce n;
  std::memcpy(n.data(), d.data(), n.size());
  return n;
}

}  // namespace

Result<Security> parseSecurity(std::string_view name) {
  if (name == "aes-128-gcm") return Security::Aes128Gcm;
  if (name == "chacha20-poly1305") return Security::Chacha20Poly1305;
  if (name == "none") return Security::None;
  if (name == "zero") return Security::Zero;
  if (name == "auto" || name.empty()) return cpuHasAes() ? Security::Aes128Gcm : Security::Chacha20Poly1305;
  return fail(errorf("vmess: unknown security %q", name));
}

std::string_view securityName(Security s) {
  switch (s) {
    case Security::Aes128Gcm:
      return "aes-128-gcm";
    case Security::Chacha20Poly1305:
      return "chacha20-poly1305";
    case Security::None:
      return "none";
    case Security::Zero:
      return "zero";
  }
  return "unknown";
}

BodyFormat bodyFormatFor(Security s) {
  switch (s) {
    case Security::Aes128Gcm:
    case Security::Chacha20Poly1305:
      return {s, kOptChunkStream | kOptChunkMasking | kOptGlobalPadding};
    case Security::None:
      return {Security::None, kOptChunkStream | kOptChunkMasking};
    case Security::Zero:
      return {Security::None, 0};
  }
  return {Security::None, 0};
}

std::vector<uint8_t> encodeRequestHeader(const RequestHeader& h) {
  std::vector<uint8_t> out;
  out.reserve(41 + h.target.size + h.paddingLen + 4);
  out.push_back(kVersion);
  out.insert(out.end(), h.bodyIv.begin(), h.bodyIv.end());
  out.insert(out.end(), h.bodyKey.begin(), h.bodyKey.end());
  out.push_back(h.responseAuth);
  out.push_back(h.format.options);
  out.push_back(static_cast<uint8_t>((h.paddingLen & 0x0F) << 4 | static_cast<uint8_t>(h.format.security)));
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(h.command));
  if (h.command != Command::Mux) out.insert(out.end(), h.target.bytes.begin(), h.target.bytes.begin() + h.target.size);
  out.insert(out.end(), h.padding.begin(), h.padding.begin() + (h.paddingLen & 0x0F));
  uint32_t f = fnv1a(out);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(f >> (24 - 8 * i)));
  return out;
}

std::vector<uint8_t> sealRequestHeader(const Key16& cmdKey, std::span<const uint8_t> plain, int64_t unixTime,
                                       std::span<const uint8_t, 12> random) {
  Key16 authId = sealAuthId(cmdKey, unixTime, random.first<4>());
  std::span<const uint8_t> nonce = random.subspan<4, 8>();
  std::vector<uint8_t> out(16 + 2 + kTagSize + 8 + plain.size() + kTagSize);
  uint8_t* p = out.data();
  std::memcpy(p, authId.data(), 16);
  uint8_t len[2];
  putU16(len, plain.size());
  {
    Key16 k = kdf16(cmdKey, {kdfLabel("VMess Header AEAD Key_Length"), authId, nonce});
    Nonce n = nonce12(kdf(cmdKey, {kdfLabel("VMess Header AEAD Nonce_Length"), authId, nonce}));
    Aead(AeadKind::Aes128Gcm, Aead::Seal, k).seal(n.data(), authId, {len, 2}, p + 16, p + 18);
  }
  std::memcpy(p + 16 + 2 + kTagSize, nonce.data(), 8);
  {
    uint8_t* at = p + 16 + 2 + kTagSize + 8;
    Key16 k = kdf16(cmdKey, {kdfLabel("VMess Header AEAD Key"), authId, nonce});
    Nonce n = nonce12(kdf(cmdKey, {kdfLabel("VMess Header AEAD Nonce"), authId, nonce}));
    Aead(AeadKind::Aes128Gcm, Aead::Seal, k).seal(n.data(), authId, plain, at, at + plain.size());
  }
  return out;
}

Result<OpenedRequest> openRequestHeader(const Key16& cmdKey, std::span<const uint8_t> in) {
  constexpr size_t kFixed = 16 + 2 + kTagSize + 8;
  if (in.size() < kFixed) return fail(Error::make("vmess: truncated request header"));
  Key16 authId;
  std::memcpy(authId.data(), in.data(), 16);
  OpenedRequest out;
  out.time = openAuthId(cmdKey, authId);
  if (out.time < 0) return fail(Error::make("vmess: invalid auth id"));
  std::span<const uint8_t> nonce = in.subspan(16 + 2 + kTagSize, 8);
  uint8_t len[2];
  {
    Key16 k = kdf16(cmdKey, {kdfLabel("VMess Header AEAD Key_Length"), authId, nonce});
    Nonce n = nonce12(kdf(cmdKey, {kdfLabel("VMess Header AEAD Nonce_Length"), authId, nonce}));
    if (!Aead(AeadKind::Aes128Gcm, Aead::Open, k).open(n.data(), authId, in.subspan(16, 2), in.data() + 18, len))
      return fail(Error::make("vmess: request header length does not authenticate"));
  }
  size_t plainLen = getU16(len);
  if (in.size() < kFixed + plainLen + kTagSize) return fail(Error::make("vmess: truncated request header"));
  std::vector<uint8_t> plain(plainLen);
  {
    Key16 k = kdf16(cmdKey, {kdfLabel("VMess Header AEAD Key"), authId, nonce});
    Nonce n = nonce12(kdf(cmdKey, {kdfLabel("VMess Header AEAD Nonce"), authId, nonce}));
    if (!Aead(AeadKind::Aes128Gcm, Aead::Open, k)
             .open(n.data(), authId, in.subspan(kFixed, plainLen), in.data() + kFixed + plainLen, plain.data()))
      return fail(Error::make("vmess: request header does not authenticate"));
  }
  out.size = kFixed + plainLen + kTagSize;
  auto bad = [] { return fail(Error::make("vmess: malformed request header")); };
  if (plain.size() < 38 + 4 || plain[0] != kVersion) return bad();
  RequestHeader& h = out.header;
  std::memcpy(h.bodyIv.data(), plain.data() + 1, 16);
  std::memcpy(h.bodyKey.data(), plain.data() + 17, 16);
  h.responseAuth = plain[33];
  h.format.options = plain[34];
  h.paddingLen = plain[35] >> 4;
  h.format.security = static_cast<Security>(plain[35] & 0x0F);
  h.command = static_cast<Command>(plain[37]);
  size_t at = 38;
  if (h.command != Command::Mux) {
    auto t = decodeTargetAddress(std::span(plain).subspan(at, plain.size() - 4 - at));
    if (!t) return fail(t.error());
    std::memcpy(h.target.bytes.data(), plain.data() + at, t->size);
    h.target.size = t->size;
    at += t->size;
  }
  if (at + h.paddingLen + 4 != plain.size()) return bad();
  std::memcpy(h.padding.data(), plain.data() + at, h.paddingLen);
  uint32_t f = fnv1a(std::span(plain).first(plain.size() - 4));
  const uint8_t* fp = plain.data() + plain.size() - 4;
  if (f != ((uint32_t{fp[0]} << 24) | (uint32_t{fp[1]} << 16) | (uint32_t{fp[2]} << 8) | fp[3])) return bad();
  return out;
}

Key16 responseKeyOf(const Key16& requestKey) {
  Digest d = sha256(requestKey);
  Key16 k;
  std::memcpy(k.data(), d.data(), 16);
  return k;
}

Key16 responseIvOf(const Key16& requestIv) { return responseKeyOf(requestIv); }

std::vector<uint8_t> sealResponseHeader(const Key16& respKey, const Key16& respIv, uint8_t responseAuth) {
  uint8_t plain[4] = {responseAuth, 0, 0, 0};
  std::vector<uint8_t> out(2 + kTagSize + sizeof plain + kTagSize);
  uint8_t len[2];
  putU16(len, sizeof plain);
  {
    Key16 k = kdf16(respKey, {kdfLabel("AEAD Resp Header Len Key")});
    Nonce n = nonce12(kdf(respIv, {kdfLabel("AEAD Resp Header Len IV")}));
    Aead(AeadKind::Aes128Gcm, Aead::Seal, k).seal(n.data(), {}, {len, 2}, out.data(), out.data() + 2);
  }
  {
    Key16 k = kdf16(respKey, {kdfLabel("AEAD Resp Header Key")});
    Nonce n = nonce12(kdf(respIv, {kdfLabel("AEAD Resp Header IV")}));
    uint8_t* at = out.data() + 2 + kTagSize;
    Aead(AeadKind::Aes128Gcm, Aead::Seal, k).seal(n.data(), {}, {plain, sizeof plain}, at, at + sizeof plain);
  }
  return out;
}

ResponseHeaderDecoder::ResponseHeaderDecoder(const Key16& respKey, const Key16& respIv, uint8_t responseAuth)
    : respKey_(respKey), respIv_(respIv), auth_(responseAuth) {}

Result<size_t> ResponseHeaderDecoder::consume(std::span<const uint8_t> in) {
  if (err_) return fail(err_);
  size_t used = 0;
  while (state_ != State::Done) {
    size_t n = std::min(need_ - have_, in.size() - used);
    std::memcpy(buf_.data() + have_, in.data() + used, n);
    have_ += n;
    used += n;
    if (have_ < need_) break;
    if (state_ == State::Length) {
      Key16 k = kdf16(respKey_, {kdfLabel("AEAD Resp Header Len Key")});
      Nonce nn = nonce12(kdf(respIv_, {kdfLabel("AEAD Resp Header Len IV")}));
      uint8_t len[2];
      if (!Aead(AeadKind::Aes128Gcm, Aead::Open, k).open(nn.data(), {}, {buf_.data(), 2}, buf_.data() + 2, len)) {
        err_ = Error::make("vmess: response header length does not authenticate (wrong server key?)");
        return fail(err_);
      }
      size_t plainLen = getU16(len);
      if (plainLen < 4 || plainLen > kMaxResponseHeaderPlain) {
        err_ = errorf("vmess: response header of %d bytes", plainLen);
        return fail(err_);
      }
      state_ = State::Payload;
      have_ = 0;
      need_ = plainLen + kTagSize;
    } else {
      Key16 k = kdf16(respKey_, {kdfLabel("AEAD Resp Header Key")});
      Nonce nn = nonce12(kdf(respIv_, {kdfLabel("AEAD Resp Header IV")}));
      size_t plainLen = need_ - kTagSize;
      uint8_t plain[kMaxResponseHeaderPlain];
      if (!Aead(AeadKind::Aes128Gcm, Aead::Open, k)
               .open(nn.data(), {}, {buf_.data(), plainLen}, buf_.data() + plainLen, plain)) {
        err_ = Error::make("vmess: response header does not authenticate");
        return fail(err_);
      }
      if (plain[0] != auth_) {
        err_ = errorf("vmess: unexpected response header %d (want %d)", static_cast<int>(plain[0]),
                      static_cast<int>(auth_));
        return fail(err_);
      }
      if (4 + static_cast<size_t>(plain[3]) > plainLen) {
        err_ = Error::make("vmess: response command overruns its header");
        return fail(err_);
      }
      state_ = State::Done;
    }
  }
  return used;
}

}  // namespace lumarin::proto::vmess
