/*
 * Tests the Shadowsocks stream encoder and decoder against each other. encodeAll seals plaintext
 * in writes of a chosen size, and decodeAll feeds the wire in random pieces and reads into
 * random-sized buffers, so chunk boundaries fall anywhere. Further tests check the exact wire
 * layout and the error text for damaged or cut streams. They also check that only plaintext of
 * chunks before the damage comes out, that finish() accepts an end only between chunks, and when
 * the receive buffer grows beyond its initial size.
 */
#include "engines/proto/shadowsocks/stream_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace lumarin::ss {
namespace {

// Every round-trip case runs once per cipher name here; each is turned into a key by
// newShadowsocksKey.
const char* const kCiphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-IETF-POLY1305"};

// Seeding mt19937 makes the bytes repeatable, so a failing case fails the same way again, while
// different seeds give different data.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A fixed salt keeps the wire reproducible, and the fill byte lets a test recognise the salt on
// the wire.
std::vector<uint8_t> saltFor(const Key& key, uint8_t fill = 0x5A) { return std::vector<uint8_t>(key.saltSize(), fill); }

// Each write gets a slot of exactly sealedSize bytes before sealing; the check below proves seal
// wrote precisely that many, with the salt counted only on the first call.
std::vector<uint8_t> encodeAll(const Key& key, std::span<const uint8_t> plain, size_t writeSize) {
  StreamEncoder enc(key, saltFor(key));
  std::vector<uint8_t> wire;
  for (size_t off = 0; off < plain.size(); off += writeSize) {
    auto part = plain.subspan(off, std::min(writeSize, plain.size() - off));
    size_t at = wire.size();
    wire.resize(at + enc.sealedSize(part.size()));
    size_t n = enc.seal(part, std::span<uint8_t>(wire).subspan(at));
    EXPECT_EQ(at + n, wire.size());
  }
  return wire;
}

// Feeds wire in random pieces and reads with random buffer sizes; returns
// the plaintext and the first error (or finish()'s verdict).
std::pair<std::vector<uint8_t>, Error> decodeAll(const Key& key, std::span<const uint8_t> wire, uint32_t seed) {
  StreamDecoder dec(key);
  std::mt19937 rng(seed);
  std::vector<uint8_t> plain;
  std::vector<uint8_t> out(70000);
  size_t off = 0;
  for (;;) {
    // Reads are either tiny (up to 17 bytes), which hands out chunks piecemeal, or large (up to
    // 40000), which lets whole chunks open straight into the caller's buffer.
    size_t want = 1 + rng() % (rng() % 2 ? 17 : 40000);
    auto r = dec.read(std::span<uint8_t>(out).first(want));
    if (r.err) return {plain, r.err};
    if (r.n > 0) {
      plain.insert(plain.end(), out.begin(), out.begin() + r.n);
      continue;
    }
    // finish() is asked only once reading yields nothing and the whole wire has been fed, so its
    // verdict is about how the input ended.
    if (off == wire.size()) return {plain, dec.finish()};
    size_t piece = std::min(wire.size() - off, static_cast<size_t>(1 + rng() % 30000));
    // feed may take fewer bytes than offered when the buffer is full; off advances only by what
    // was taken.
    off += dec.feed(wire.subspan(off, piece));
  }
}

TEST(ShadowsocksStream, RoundTripsAtChunkBoundaries) {
  for (const char* name : kCiphers) {
    auto key = newShadowsocksKey(name, "stream");
    ASSERT_TRUE(key);
    // Sizes cover one byte, exactly one full chunk, one byte over (a full chunk then a 1-byte
    // chunk), and 1 MiB.
    for (size_t size : {size_t{1}, kMaxPayloadSize, kMaxPayloadSize + 1, size_t{1} << 20}) {
      auto plain = pattern(size, static_cast<uint32_t>(size));
      // A write size equal to the data seals it in one call; 1000 splits it into many seals and so
      // many short chunks.
      for (size_t writeSize : {size, size_t{1000}}) {
        auto wire = encodeAll(*key, plain, writeSize);
        auto [got, err] = decodeAll(*key, wire, static_cast<uint32_t>(size + writeSize));
        EXPECT_FALSE(err) << name << " " << size << ": " << err.text();
        EXPECT_TRUE(got == plain) << name << " size " << size << " writes of " << writeSize;
      }
    }
  }
}

TEST(ShadowsocksStream, WireLayoutIsSaltThenSealedChunks) {
  auto key = newShadowsocksKey("AES-256-GCM", "layout");
  ASSERT_TRUE(key);
  StreamEncoder enc(*key, saltFor(*key, 7));
  std::string head = "HEAD";
  auto data = pattern(kMaxPayloadSize + 10, 1);
  size_t total = head.size() + data.size();
  // Two chunks: 0x3FFF and 14 bytes, each with two tags and a length block.
  ASSERT_EQ(enc.sealedSize(total), 32 + total + 2 * (2 + 16 + 16));
  std::vector<uint8_t> wire(enc.sealedSize(total));
  ASSERT_EQ(enc.seal({reinterpret_cast<const uint8_t*>(head.data()), head.size()}, data, wire), wire.size());
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 32), saltFor(*key, 7));
  // After the first seal the salt is not counted again: one byte costs 1 + 34 = 35.
  EXPECT_EQ(enc.sealedSize(1), 1 + 2 + 16 + 16u);  // the salt goes out once
  EXPECT_EQ(enc.sealedSize(0), 0u);

  auto [got, err] = decodeAll(*key, wire, 3);
  ASSERT_FALSE(err);
  std::vector<uint8_t> want(head.begin(), head.end());
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_TRUE(got == want);
}

// A sealed length block saying n, then nothing.
std::vector<uint8_t> rawLengthBlock(const Key& key, std::span<const uint8_t> salt, size_t n) {
  // Bypasses StreamEncoder to seal a length it would never emit, using the first counter nonce
  // exactly as the decoder expects for the first length block.
  Aead sealer(Aead::Seal, key.cipher());
  sealer.setKey(deriveSubkey(key, salt).span());
  NonceCounter nonce;
  std::vector<uint8_t> out(salt.begin(), salt.end());
  uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.resize(salt.size() + kLengthBlockSize);
  // The two ciphertext bytes go right after the salt and the tag follows them, matching the
  // [length][tag] layout.
  sealer.seal(nonce.data(), {len, 2}, out.data() + salt.size(), out.data() + salt.size() + 2);
  return out;
}

TEST(ShadowsocksStream, BadStreamsFailWithoutPlaintext) {
  auto key = newShadowsocksKey("CHACHA20-IETF-POLY1305", "bad");
  ASSERT_TRUE(key);
  auto first = pattern(100, 1), second = pattern(200, 2);
  StreamEncoder enc(*key, saltFor(*key));
  std::vector<uint8_t> wire(enc.sealedSize(first.size()));
  enc.seal(first, wire);
  size_t firstEnd = wire.size();
  wire.resize(firstEnd + enc.sealedSize(second.size()));
  // The second seal starts right after the first, without a salt, so the wire carries two chunks:
  // 100 and 200 plaintext bytes.
  enc.seal(second, std::span<uint8_t>(wire).subspan(firstEnd));

  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    size_t goodBytes;
    std::string err;
  };
  auto flip = [&](size_t at) {
    auto w = wire;
    w[at] ^= 0x80;
    return w;
  };
  const std::string authLen = "failed to decrypt payload length: cipher: message authentication failed";
  const std::string authPayload = "failed to decrypt payload: cipher: message authentication failed";
  const std::string truncated = "truncated shadowsocks stream: unexpected EOF";
  // Offsets assume a 32-byte salt and an 18-byte length block: 37 is inside the first length tag,
  // 100 inside the first payload, and the last byte is the second payload's tag. Cutting 20 bytes
  // removes that 16-byte tag and 4 payload bytes. A flipped salt byte derives a different subkey,
  // so even the first length fails. 16384 is kMaxPayloadSize + 1.
  const Case cases[] = {
      {"garbage", pattern(500, 9), 0, authLen},
      {"salt byte", flip(3), 0, authLen},
      {"first length tag", flip(32 + 5), 0, authLen},
      {"first payload", flip(32 + 18 + 50), 0, authPayload},
      {"second payload tag", flip(wire.size() - 1), 100, authPayload},
      {"cut in second payload", std::vector<uint8_t>(wire.begin(), wire.end() - 20), 100, truncated},
      {"cut in salt", std::vector<uint8_t>(wire.begin(), wire.begin() + 10), 0, truncated},
      {"oversized length", rawLengthBlock(*key, saltFor(*key), kMaxPayloadSize + 1), 0,
       "payload length 16384 exceeds the limit of 16383"},
  };
  for (const auto& c : cases) {
    // goodBytes is 100 where the first chunk verified before the second failed; that plaintext
    // must come out whole and nothing after it.
    auto [got, err] = decodeAll(*key, c.wire, 5);
    EXPECT_EQ(err.text(), c.err) << c.what;
    EXPECT_EQ(got, std::vector<uint8_t>(first.begin(), first.begin() + c.goodBytes)) << c.what;
  }
}

// A chunk opened straight into the caller's buffer leaves none of its bytes
// there when its tag fails.
TEST(ShadowsocksStream, FailedChunkLeavesNothingInCallerBuffer) {
  auto key = newShadowsocksKey("AES-128-GCM", "wipe");
  ASSERT_TRUE(key);
  auto plain = pattern(1000, 4);
  auto wire = encodeAll(*key, plain, plain.size());
  // The byte three from the end lies in the final payload tag of the single 1000-byte chunk.
  wire[wire.size() - 3] ^= 1;
  StreamDecoder dec(*key);
  ASSERT_EQ(dec.feed(wire), wire.size());
  // The 4096-byte buffer is prefilled with 0xAA and is large enough for the whole chunk to be
  // opened straight into it.
  std::vector<uint8_t> out(4096, 0xAA);
  auto r = dec.read(out);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.n, 0u);
  // Finding no trace of the first 16 plaintext bytes shows the opened bytes were wiped from out
  // when the tag failed.
  EXPECT_EQ(std::search(out.begin(), out.end(), plain.begin(), plain.begin() + 16), out.end());
  // The error is sticky.
  EXPECT_EQ(dec.read(out).err.text(), r.err.text());
  EXPECT_EQ(dec.finish().text(), r.err.text());
}

TEST(ShadowsocksStream, EndsCleanlyOnlyBetweenChunks) {
  auto key = newShadowsocksKey("AES-192-GCM", "eof");
  ASSERT_TRUE(key);
  // A decoder that received nothing ends cleanly.
  StreamDecoder empty(*key);
  EXPECT_FALSE(empty.finish());
  auto wire = encodeAll(*key, pattern(10, 1), 10);
  StreamDecoder dec(*key);
  // AES-192-GCM uses a 24-byte salt, and 18 bytes is the 2-byte length plus its 16-byte tag.
  dec.feed(std::span<const uint8_t>(wire).first(24));  // the salt alone
  std::vector<uint8_t> out(64);
  EXPECT_EQ(dec.read(out).n, 0u);
  // After the salt alone the stream sits between chunks, so its end is not a truncation.
  EXPECT_FALSE(dec.finish());
  dec.feed(std::span<const uint8_t>(wire).subspan(24, 18));  // and the length block
  EXPECT_EQ(dec.read(out).n, 0u);
  // A verified length block with no payload behind it is a cut chunk.
  EXPECT_EQ(dec.finish().text(), "truncated shadowsocks stream: unexpected EOF");
}

// A connection that hears short replies keeps the small receive buffer; one
// whose receive fills it, or whose chunk does not fit, gets the full one.
TEST(ShadowsocksStream, ReceiveBufferGrowsOnlyForTrafficThatNeedsIt) {
  auto key = newShadowsocksKey("AES-256-GCM", "grow");
  ASSERT_TRUE(key);
  std::vector<uint8_t> out(1 << 16);
  // Copies at most piece bytes into the decoder's own space() and commits them, then reads
  // everything available before receiving more, as a socket reader would.
  auto receive = [&](StreamDecoder& dec, std::span<const uint8_t> wire, size_t piece) {
    std::vector<uint8_t> got;
    while (!wire.empty()) {
      auto space = dec.space();
      size_t n = std::min({space.size(), wire.size(), piece});
      std::copy_n(wire.begin(), n, space.begin());
      dec.commit(n);
      wire = wire.subspan(n);
      for (auto r = dec.read(out); r.n > 0; r = dec.read(out)) got.insert(got.end(), out.begin(), out.begin() + r.n);
    }
    return got;
  };

  auto replies = pattern(300, 5);
  // Three chunks of 100 bytes make 32 + 3 × 134 = 434 wire bytes, which fit the 2048-byte initial
  // buffer in one receive.
  auto wire = encodeAll(*key, replies, 100);  // three short replies
  StreamDecoder quiet(*key);
  EXPECT_EQ(receive(quiet, wire, wire.size()), replies);
  EXPECT_EQ(quiet.space().size(), StreamDecoder::kInitialBufferSize);

  // One 16 KiB chunk trickling in: it cannot fit the small buffer.
  auto big = pattern(kMaxPayloadSize, 6);
  wire = encodeAll(*key, big, big.size());
  StreamDecoder trickle(*key);
  // One chunk is 16383 + 34 bytes plus the salt, more than 2048, so 500-byte pieces cannot
  // complete it in the small buffer.
  EXPECT_EQ(receive(trickle, wire, 500), big);
  EXPECT_GT(trickle.space().size(), kMaxChunkWireSize);

  // Small chunks that arrive faster than they are read fill it.
  auto bulk = pattern(64 * 1024, 7);
  // 1000-byte writes give 66 small chunks; delivering them all at once fills the 2048-byte space
  // on the first receive.
  wire = encodeAll(*key, bulk, 1000);
  StreamDecoder busy(*key);
  EXPECT_EQ(receive(busy, wire, wire.size()), bulk);
  EXPECT_GT(busy.space().size(), kMaxChunkWireSize);
}

}  // namespace
}  // namespace lumarin::ss
