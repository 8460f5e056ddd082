// Key set-up: key texts, the scrambled key pool, and the build's default.
#include "lumarin/config/apienc/apienc_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "base/base64.h"

namespace lumarin::apienc {
namespace {

std::string b64(std::string_view bytes, base64::Encoding enc = base64::Encoding::RawURL) {
  return base64::encode(bytes, enc);
}

std::string asText(const PublicKey& k) { return std::string(k.begin(), k.end()); }

PublicKey generatedKey() {
  EXPECT_GE(sodium_init(), 0);
  PublicKey pk;
  PrivateKey sk;
  crypto_box_keypair(pk.data(), sk.data());
  return pk;
}

TEST(ApiEncKey, B64DecTakesUnpaddedThenPaddedURLSafe) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"-_8", std::string("\xfb\xff")},   // unpadded, URL alphabet
      {"-_8=", std::string("\xfb\xff")},  // padded
      {"", std::string()},
      {"+/8", std::nullopt},  // standard alphabet
      {"-_8==", std::nullopt},
      {"a", std::nullopt},
      {"ab cd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apiEncB64Dec(c.text), c.want) << c.text;
}

TEST(ApiEncKey, InstallTakesOnlyThirtyTwoByteKeys) {
  PublicKey pk = generatedKey();
  // Leading bytes that the two alphabets write differently ("-_" and "+/").
  pk[0] = 0xfb;
  pk[1] = 0xff;
  struct Case {
    std::string name, text;
    bool on;
  };
  const Case cases[] = {
      {"unpadded", b64(asText(pk)), true},
      {"padded", b64(asText(pk), base64::Encoding::URL), true},
      {"standard alphabet", b64(asText(pk), base64::Encoding::Std), false},
      {"31 bytes", b64(asText(pk).substr(0, 31)), false},
      {"33 bytes", b64(asText(pk) + "x"), false},
      {"empty", "", false},
      {"garbage", "not a key!", false},
  };
  for (const auto& c : cases) {
    // Each case starts from an installed key, so "off" is a real change.
    ASSERT_TRUE(apiEncInstallKey(b64(asText(pk))));
    EXPECT_EQ(apiEncInstallKey(c.text), c.on) << c.name;
    auto key = envelopeState().key();
    EXPECT_EQ(key.has_value(), c.on) << c.name;
    if (c.on && key) {
      EXPECT_EQ(*key, pk) << c.name;
    }
  }
}

// The build's key text decides whether a fresh process has the envelope on.
TEST(ApiEncKey, FreshStateFollowsTheBuildKeyText) {
  auto raw = apiEncB64Dec(apiEncBuildKeyText());
  EXPECT_EQ(envelopeState().key().has_value(), raw && raw->size() == kKeySize);
}

// Marsaglia's xorshift32 from seed 1 yields 270369, 67634689, 2647435461,
// 307599695, 2398689233: their low bytes descramble a zero pool.
TEST(ApiEncKey, PoolDescramblesWithXorshift32) {
  static const std::uint8_t zeros[32] = {};
  const std::span<const std::uint8_t> frags[] = {zeros};
  auto key = apiEncB64Dec(apiEncAssemble(KeyPool{frags, 1, 0}));
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  EXPECT_EQ(key->substr(0, 5), std::string("\x21\x01\xc5\x4f\xd1"));
}

// A deployment's pool: the key in one slot among decoys, scrambled, and split
// into fragments that do not follow slot boundaries.
TEST(ApiEncKey, PoolYieldsTheKeyInItsSlot) {
  PublicKey pk = generatedKey();
  constexpr std::size_t kSlots = 4, kKeySlot = 2;
  constexpr std::uint32_t kSeed = 0x9e3779b9;
  std::vector<std::uint8_t> clear(kSlots * kKeySize);
  randombytes_buf(clear.data(), clear.size());
  std::copy(pk.begin(), pk.end(), clear.begin() + kKeySlot * kKeySize);
  std::vector<std::uint8_t> scrambled = clear;
  std::uint32_t x = kSeed;
  for (auto& b : scrambled) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b ^= static_cast<std::uint8_t>(x);
  }
  std::vector<std::span<const std::uint8_t>> frags;
  std::size_t at = 0;
  for (std::size_t n : {7, 50, 1, 70}) {
    frags.emplace_back(scrambled.data() + at, n);
    at += n;
  }
  ASSERT_EQ(at, scrambled.size());

  std::string text = apiEncAssemble(KeyPool{frags, kSeed, kKeySlot});
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text, b64(asText(pk)));
  EXPECT_NE(apiEncAssemble(KeyPool{frags, kSeed, 1}), text);
  EXPECT_EQ(apiEncAssemble(KeyPool{frags, kSeed, kSlots}), "");
  EXPECT_NE(apiEncAssemble(KeyPool{frags, kSeed + 1, kKeySlot}), text);

  ASSERT_TRUE(apiEncInstallKey(text));
  EXPECT_EQ(envelopeState().key(), pk);
}

TEST(ApiEncKey, PoolWithoutAWholeSlotYieldsNoKey) {
  static const std::uint8_t bytes[40] = {1, 2, 3};
  const std::span<const std::uint8_t> none[] = {std::span<const std::uint8_t>()};
  const std::span<const std::uint8_t> partial[] = {std::span(bytes).subspan(0, 31)};
  const std::span<const std::uint8_t> oneAndAHalf[] = {bytes};
  EXPECT_EQ(apiEncAssemble(KeyPool{none, 5, 0}), "");
  EXPECT_EQ(apiEncAssemble(KeyPool{partial, 5, 0}), "");
  EXPECT_EQ(apiEncAssemble(KeyPool{oneAndAHalf, 5, 0}).size(), 43u);
  EXPECT_EQ(apiEncAssemble(KeyPool{oneAndAHalf, 5, 1}), "");
  EXPECT_FALSE(apiEncInstallKey(apiEncAssemble(KeyPool{partial, 5, 0})));
}

}  // namespace
}  // namespace lumarin::apienc
