#include "engines/proto/vmess/body_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumarin::proto::vmess {
namespace {

const Security kSecurities[] = {Security::Aes128Gcm, Security::Chacha20Poly1305, Security::None, Security::Zero};

Key16 keyOf(uint8_t seed) {
  Key16 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 3 * i);
  return k;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Seals plain in writes of writeSize, then the end chunk if asked.
std::vector<uint8_t> encodeAll(BodyFormat f, std::span<const uint8_t> plain, size_t writeSize, bool end) {
  BodyEncoder enc(f, keyOf(1), keyOf(2));
  std::vector<uint8_t> wire;
  for (size_t off = 0; off < plain.size(); off += writeSize) {
    auto part = plain.subspan(off, std::min(writeSize, plain.size() - off));
    size_t at = wire.size();
    wire.resize(at + enc.maxSealedSize(part.size()));
    wire.resize(at + enc.seal(part, std::span(wire).subspan(at)));
  }
  if (end) {
    size_t at = wire.size();
    wire.resize(at + kMaxEndChunkSize);
    wire.resize(at + enc.sealEnd(std::span(wire).subspan(at)));
  }
  return wire;
}

struct Decoded {
  std::vector<uint8_t> plain;
  Error err;  // of a read or of finish()
  bool end = false;
};

// Feeds wire in random pieces, reading with random buffer sizes.
Decoded decodeAll(BodyFormat f, std::span<const uint8_t> wire, uint32_t seed) {
  BodyDecoder dec(f, keyOf(1), keyOf(2));
  std::mt19937 rng(seed);
  Decoded d;
  std::vector<uint8_t> out(70000);
  size_t off = 0;
  for (;;) {
    size_t want = 1 + rng() % (rng() % 2 ? 17 : 40000);
    auto r = dec.read(std::span(out).first(want));
    if (r.err) {
      d.err = r.err;
      return d;
    }
    if (r.end) {
      d.end = true;
      return d;
    }
    if (r.n > 0) {
      d.plain.insert(d.plain.end(), out.begin(), out.begin() + r.n);
      continue;
    }
    if (off == wire.size()) {
      d.err = dec.finish();
      return d;
    }
    size_t piece = std::min(wire.size() - off, static_cast<size_t>(1 + rng() % 30000));
    size_t took = dec.feed(wire.subspan(off, piece));
    if (took == 0) {
      d.err = Error::make("decoder took nothing");
      return d;
    }
    off += took;
  }
}

TEST(VmessBody, RoundTripsForEverySecurity) {
  for (Security s : kSecurities) {
    BodyFormat f = bodyFormatFor(s);
    for (size_t size : {size_t{1}, kMaxChunkPayload, kMaxChunkPayload + 1, size_t{16384}, size_t{1} << 20}) {
      auto plain = pattern(size, static_cast<uint32_t>(size));
      for (size_t writeSize : {size, size_t{1000}}) {
        auto wire = encodeAll(f, plain, writeSize, true);
        auto d = decodeAll(f, wire, static_cast<uint32_t>(size ^ writeSize));
        EXPECT_FALSE(d.err) << securityName(s) << " " << size << ": " << d.err.text();
        EXPECT_EQ(d.end, f.chunked()) << securityName(s);
        EXPECT_TRUE(d.plain == plain) << securityName(s) << " size " << size << " writes of " << writeSize;
      }
    }
  }
}

TEST(VmessBody, ChunkLayoutOfEachSecurity) {
  auto plain = pattern(kMaxChunkPayload + 10, 5);
  for (Security s : kSecurities) {
    BodyFormat f = bodyFormatFor(s);
    auto wire = encodeAll(f, plain, plain.size(), false);
    size_t chunks = f.chunked() ? 2 : 0;
    size_t tags = f.authenticated() ? chunks * kTagSize : 0;
    size_t fixed = plain.size() + 2 * chunks + tags;
    if (f.padded()) {
      // Two chunks with 0-63 bytes of padding each.
      EXPECT_GE(wire.size(), fixed) << securityName(s);
      EXPECT_LE(wire.size(), fixed + 2 * kMaxPadding) << securityName(s);
    } else {
      EXPECT_EQ(wire.size(), fixed) << securityName(s);
    }
  }
  // Without masking, None's lengths are plain.
  BodyFormat plainLengths{Security::None, kOptChunkStream};
  auto wire = encodeAll(plainLengths, pattern(300, 1), 300, true);
  EXPECT_EQ(wire[0], 0x01);
  EXPECT_EQ(wire[1], 0x2C);
  EXPECT_EQ(wire.size(), 2 + 300 + 2u);
  EXPECT_EQ(wire[302], 0);
  EXPECT_EQ(wire[303], 0);
}

TEST(VmessBody, DatagramsAreOneChunkEach) {
  for (Security s : {Security::Aes128Gcm, Security::Chacha20Poly1305, Security::None}) {
    BodyFormat f = bodyFormatFor(s);
    BodyEncoder enc(f, keyOf(1), keyOf(2));
    std::vector<std::vector<uint8_t>> datagrams = {pattern(1, 1), pattern(kMaxChunkPayload + 500, 2), pattern(3, 3)};
    std::vector<uint8_t> wire;
    for (const auto& d : datagrams) {
      size_t at = wire.size();
      wire.resize(at + enc.maxSealedSize(d.size()) + kMaxEndChunkSize);
      wire.resize(at + enc.sealPacket(d, std::span(wire).subspan(at)));
    }
    BodyDecoder dec(f, keyOf(1), keyOf(2));
    ASSERT_EQ(dec.feed(wire), wire.size());
    std::vector<uint8_t> out(100000);
    for (const auto& d : datagrams) {
      auto r = dec.read(out, true);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + r.n), d) << securityName(s);
    }
  }
}

// A sealed length that announces n bytes of chunk, then nothing.
std::vector<uint8_t> lengthOnly(BodyFormat f, uint16_t n) {
  ShakeStream mask(keyOf(2));
  uint16_t field = n;
  if (f.padded()) mask.next();
  if (f.masked()) field ^= mask.next();
  return {static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
}

TEST(VmessBody, BadStreamsFailWithoutPlaintext) {
  BodyFormat f = bodyFormatFor(Security::Aes128Gcm);
  auto first = pattern(100, 1), second = pattern(200, 2);
  BodyEncoder enc(f, keyOf(1), keyOf(2));
  std::vector<uint8_t> wire(enc.maxSealedSize(100) + enc.maxSealedSize(200) + kMaxEndChunkSize);
  size_t n1 = enc.seal(first, wire);
  size_t n2 = enc.seal(second, std::span(wire).subspan(n1));
  size_t n3 = enc.sealEnd(std::span(wire).subspan(n1 + n2));
  wire.resize(n1 + n2 + n3);
  auto flip = [&](size_t at) {
    auto w = wire;
    w[at] ^= 0x80;
    return w;
  };
  const std::string auth = "vmess: chunk does not authenticate";
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    size_t goodBytes;
    std::string err;
  } cases[] = {
      {"first payload", flip(10), 0, auth},
      {"second payload", flip(n1 + 30), 100, auth},
      {"end chunk tag", flip(n1 + n2 + 3), 300, auth},
      {"cut in the second chunk", std::vector<uint8_t>(wire.begin(), wire.begin() + n1 + 50), 100,
       "vmess: truncated chunk: unexpected EOF"},
      {"no end chunk", std::vector<uint8_t>(wire.begin(), wire.begin() + n1 + n2), 300,
       "vmess: the stream ended without its end chunk: unexpected EOF"},
      {"length under the tag", lengthOnly(f, 5), 0, "vmess: chunk length 5 is shorter than its tag and padding"},
  };
  for (const auto& c : cases) {
    auto d = decodeAll(f, c.wire, 3);
    EXPECT_EQ(d.err.text(), c.err) << c.what;
    std::vector<uint8_t> want(first.begin(), first.end());
    want.insert(want.end(), second.begin(), second.end());
    want.resize(c.goodBytes);
    EXPECT_EQ(d.plain, want) << c.what;
  }
}

TEST(VmessBody, FailedChunkLeavesNothingInCallerBuffer) {
  for (Security s : {Security::Aes128Gcm, Security::Chacha20Poly1305}) {
    BodyFormat f = bodyFormatFor(s);
    auto plain = pattern(1000, 4);
    auto wire = encodeAll(f, plain, plain.size(), false);
    wire[500] ^= 1;
    BodyDecoder dec(f, keyOf(1), keyOf(2));
    ASSERT_EQ(dec.feed(wire), wire.size());
    std::vector<uint8_t> out(4096, 0xAA);
    auto r = dec.read(out);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(std::search(out.begin(), out.end(), plain.begin(), plain.begin() + 16), out.end());
    EXPECT_EQ(dec.read(out).err.text(), r.err.text());  // sticky
    EXPECT_EQ(dec.finish().text(), r.err.text());
    EXPECT_TRUE(dec.space().empty());
  }
}

}  // namespace
}  // namespace lumarin::proto::vmess
