// The primitives against published vectors, and AEAD tampering.
#include "engines/awg/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "engines/awg/uapi.h"

namespace lumarin::awg {
namespace {

Bytes str(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  std::string s;
  for (uint8_t b : a) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
  return s;
}

TEST(AwgCrypto, Blake2sAndX25519MatchPublishedVectors) {
  // BLAKE2s-256("abc") from RFC 7693, split across parts.
  EXPECT_EQ(hex(hash({str("a"), str("bc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // X25519 from RFC 7748 section 6.1.
  auto alice = *parseHexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPub = *parseHexKey("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hexKey(publicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared{};
  ASSERT_TRUE(dh(shared, alice, bobPub));
  EXPECT_EQ(hexKey(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives no shared secret.
  Key zero{};
  EXPECT_FALSE(dh(shared, alice, zero));
  // HMAC-BLAKE2s with a key longer than a block equals HMAC with its hash.
  std::string longKey(100, 'k');
  Hash hk = hash({str(longKey)});
  EXPECT_EQ(hmac(str(longKey), {str("data")}), hmac(hk, {str("data")}));
  EXPECT_NE(hmac(hk, {str("data")}), hmac(hk, {str("datA")}));
}

TEST(AwgCrypto, AeadRejectsEveryTamperedByte) {
  Key k{};
  randomBytes(k);
  std::string plain = "attack at dawn";
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  aeadSeal(k, 7, str(plain), str("ad"), sealed);
  std::vector<uint8_t> out(plain.size());
  ASSERT_TRUE(aeadOpen(k, 7, sealed, str("ad"), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  EXPECT_FALSE(aeadOpen(k, 8, sealed, str("ad"), out)) << "counter";
  EXPECT_FALSE(aeadOpen(k, 7, sealed, str("aD"), out)) << "additional data";
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto t = sealed;
    t[i] ^= 0x01;
    EXPECT_FALSE(aeadOpen(k, 7, t, str("ad"), out)) << "byte " << i;
  }
  std::array<uint8_t, kXNonceSize> n{};
  randomBytes(n);
  xaeadSeal(k, n, str(plain), str("ad"), sealed);
  ASSERT_TRUE(xaeadOpen(k, n, sealed, str("ad"), out));
  sealed[3] ^= 0x80;
  EXPECT_FALSE(xaeadOpen(k, n, sealed, str("ad"), out));
}

}  // namespace
}  // namespace lumarin::awg
