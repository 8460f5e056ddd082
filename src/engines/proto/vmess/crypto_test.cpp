#include "engines/proto/vmess/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace lumarin::proto::vmess {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

const Uuid kId = *parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");

// Expected values from a separate implementation of the nested HMAC in
// Python (hashlib, written from the definition).
TEST(VmessCrypto, KeyDerivation) {
  Key16 cmd = commandKey(kId);
  EXPECT_EQ(hex(cmd), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(hex(kdf16(cmd, {kdfLabel("AES Auth ID Encryption")})), "1415ba74ca8b3d041a8f583fb4116315");
  std::vector<uint8_t> authId(16), nonce(8);
  for (size_t i = 0; i < 16; ++i) authId[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hex(kdf(cmd, {kdfLabel("VMess Header AEAD Key"), authId, nonce})),
            "90e3f2f5d3ceea8286168b4560dde3bcd97cf05887c775ca6aef8444a00c6646");
  // A path element longer than a block is hashed first, as HMAC does.
  std::string longLabel(100, 'x');
  EXPECT_EQ(hex(kdf(cmd, {kdfLabel(longLabel)})), "e93472fc889630502256cf93a4b015a2ca4b5cf3c62cfb34ae1b947a0af67d38");
  // With no path it is plain HMAC-SHA-256 keyed "VMess AEAD KDF".
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), "VMess AEAD KDF", 14, cmd.data(), cmd.size(), mac, &len);
  EXPECT_EQ(hex(kdf(cmd, {})), hex({mac, 32}));
}

TEST(VmessCrypto, AuthIdCarriesTimeAndChecksum) {
  Key16 cmd = commandKey(kId);
  const uint8_t rnd[4] = {1, 2, 3, 4};
  Key16 id = sealAuthId(cmd, 1700000000, std::span<const uint8_t, 4>(rnd));
  EXPECT_EQ(openAuthId(cmd, id), 1700000000);
  for (size_t i = 0; i < 16; ++i) {
    Key16 bad = id;
    bad[i] ^= 0x40;
    EXPECT_EQ(openAuthId(cmd, bad), -1) << i;
  }
  EXPECT_EQ(openAuthId(commandKey(*parseUuid("other")), id), -1);
}

TEST(VmessCrypto, ShakeStreamMatchesOneShotOutput) {
  std::vector<uint8_t> seed = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  ShakeStream s(seed);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 1000; ++i) {
    uint16_t v = s.next();
    stream.push_back(static_cast<uint8_t>(v >> 8));
    stream.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> want(stream.size());
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
  EVP_DigestUpdate(c, seed.data(), seed.size());
  EVP_DigestFinalXOF(c, want.data(), want.size());
  EVP_MD_CTX_free(c);
  EXPECT_EQ(stream, want);
}

TEST(VmessCrypto, AeadOpensWhatItSealsAndWipesOnFailure) {
  for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Chacha20Poly1305}) {
    std::vector<uint8_t> key(kind == AeadKind::Aes128Gcm ? 16 : 32, 7), nonce(12, 1), aad = {1, 2};
    std::vector<uint8_t> plain(100, 'p'), ct(100), tag(16), out(100);
    Aead(kind, Aead::Seal, key).seal(nonce.data(), aad, plain, ct.data(), tag.data());
    Aead opener(kind, Aead::Open, key);
    ASSERT_TRUE(opener.open(nonce.data(), aad, ct, tag.data(), out.data()));
    EXPECT_EQ(out, plain);
    ct[50] ^= 1;
    EXPECT_FALSE(opener.open(nonce.data(), aad, ct, tag.data(), out.data()));
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0));
  }
}

}  // namespace
}  // namespace lumarin::proto::vmess
