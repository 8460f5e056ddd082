#include "engines/proto/shadowsocks/cipher.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

namespace lumarin::ss {
namespace {

TEST(ShadowsocksCipher, NamesInEitherFormAndAnyCase) {
  struct Case {
    const char* name;
    CipherId id;
    size_t keySize;
  };
  const Case cases[] = {
      {"AES-128-GCM", CipherId::Aes128Gcm, 16},
      {"aead_aes_128_gcm", CipherId::Aes128Gcm, 16},
      {"aes-192-gcm", CipherId::Aes192Gcm, 24},
      {"AEAD_AES_192_GCM", CipherId::Aes192Gcm, 24},
      {"Aes-256-Gcm", CipherId::Aes256Gcm, 32},
      {"AEAD_AES_256_GCM", CipherId::Aes256Gcm, 32},
      {"chacha20-ietf-poly1305", CipherId::Chacha20Poly1305, 32},
      {"AEAD_CHACHA20_POLY1305", CipherId::Chacha20Poly1305, 32},
  };
  for (const auto& c : cases) {
    auto key = newShadowsocksKey(c.name, "pw");
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->cipher().id, c.id) << c.name;
    EXPECT_EQ(key->bytes().size(), c.keySize) << c.name;
    EXPECT_EQ(key->saltSize(), c.keySize) << c.name;
  }
  for (const char* bad : {"rc4-md5", "aes-256-cfb", "chacha20-poly1305", "AES_128_GCM", ""}) {
    auto key = newShadowsocksKey(bad, "pw");
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().text(), std::string("unsupported cipher ") + bad);
  }
}

// The master key is what OpenSSL's own EVP_BytesToKey gives with MD5.
TEST(ShadowsocksCipher, MasterKeyMatchesEvpBytesToKey) {
  const std::pair<const char*, const EVP_CIPHER*> ciphers[] = {
      {"AES-128-GCM", EVP_aes_128_gcm()},
      {"AES-192-GCM", EVP_aes_192_gcm()},
      {"AES-256-GCM", EVP_aes_256_gcm()},
      {"CHACHA20-IETF-POLY1305", EVP_chacha20_poly1305()},
  };
  for (auto [name, evp] : ciphers) {
    for (std::string secret : {std::string("a"), std::string("correct horse battery staple"), std::string(100, 'x')}) {
      uint8_t want[EVP_MAX_KEY_LENGTH];
      int n = EVP_BytesToKey(evp, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(secret.data()),
                             static_cast<int>(secret.size()), 1, want, nullptr);
      auto key = newShadowsocksKey(name, secret);
      ASSERT_TRUE(key);
      ASSERT_EQ(static_cast<size_t>(n), key->bytes().size());
      EXPECT_EQ(std::vector<uint8_t>(want, want + n), std::vector<uint8_t>(key->bytes().begin(), key->bytes().end()))
          << name << " " << secret;
    }
  }
}

// The subkey is HKDF-SHA1 as OpenSSL's KDF computes it.
TEST(ShadowsocksCipher, SubkeyMatchesOpenSslHkdf) {
  for (const char* name : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-IETF-POLY1305"}) {
    auto key = newShadowsocksKey(name, "subkey test");
    ASSERT_TRUE(key);
    std::vector<uint8_t> salt(key->saltSize());
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA1";
    char info[] = "ss-subkey";
    std::vector<uint8_t> keyBytes(key->bytes().begin(), key->bytes().end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, keyBytes.data(), keyBytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> want(key->bytes().size());
    ASSERT_EQ(EVP_KDF_derive(kctx, want.data(), want.size(), params), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);

    Subkey sk = deriveSubkey(*key, salt);
    EXPECT_EQ(std::vector<uint8_t>(sk.span().begin(), sk.span().end()), want) << name;
  }
}

TEST(ShadowsocksCipher, NonceCountsUpLittleEndian) {
  NonceCounter n;
  for (int i = 0; i < 256 + 3; ++i) n.increment();
  const uint8_t want[kNonceSize] = {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(n.data(), n.data() + kNonceSize), std::vector<uint8_t>(want, want + kNonceSize));
}

TEST(ShadowsocksCipher, AeadRoundTripAndTamperedTagWipesOutput) {
  for (const char* name : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-IETF-POLY1305"}) {
    auto key = newShadowsocksKey(name, "k");
    ASSERT_TRUE(key);
    Aead sealer(Aead::Seal, key->cipher()), opener(Aead::Open, key->cipher());
    sealer.setKey(key->bytes());
    opener.setKey(key->bytes());
    NonceCounter nonce;
    std::string a = "header:", b = "and the body";
    std::vector<uint8_t> ct(a.size() + b.size()), tag(kTagSize);
    sealer.seal(nonce.data(), {reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                {reinterpret_cast<const uint8_t*>(b.data()), b.size()}, ct.data(), tag.data());
    std::vector<uint8_t> pt(ct.size());
    ASSERT_TRUE(opener.open(nonce.data(), ct, tag.data(), pt.data())) << name;
    EXPECT_EQ(std::string(pt.begin(), pt.end()), a + b);

    // A context freed while quiet comes back with the same key, also when
    // the key was set while none was held.
    Aead late(Aead::Seal, key->cipher());
    late.release();
    late.setKey(key->bytes());
    sealer.release();
    for (Aead* s : {&sealer, &late}) {
      std::vector<uint8_t> ct2(ct.size()), tag2(kTagSize);
      s->seal(nonce.data(), {reinterpret_cast<const uint8_t*>(a.data()), a.size()},
              {reinterpret_cast<const uint8_t*>(b.data()), b.size()}, ct2.data(), tag2.data());
      EXPECT_EQ(ct2, ct) << name;
      EXPECT_EQ(tag2, tag) << name;
    }
    opener.release();
    std::fill(pt.begin(), pt.end(), 0);
    ASSERT_TRUE(opener.open(nonce.data(), ct, tag.data(), pt.data())) << name;
    EXPECT_EQ(std::string(pt.begin(), pt.end()), a + b);

    // Another nonce, or one flipped tag bit, fails and leaves no plaintext.
    NonceCounter other;
    other.increment();
    EXPECT_FALSE(opener.open(other.data(), ct, tag.data(), pt.data())) << name;
    tag[5] ^= 1;
    EXPECT_FALSE(opener.open(nonce.data(), ct, tag.data(), pt.data())) << name;
    EXPECT_EQ(pt, std::vector<uint8_t>(pt.size(), 0)) << name;
  }
}

}  // namespace
}  // namespace lumarin::ss
