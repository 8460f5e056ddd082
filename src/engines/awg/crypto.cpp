#include "engines/awg/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace lumarin::awg {

namespace {

constexpr size_t kBlake2sBlock = 64;

const EVP_MD* blake2s() {
  static const EVP_MD* md = EVP_blake2s256();
  return md;
}

// Streams parts into an EVP digest context.
struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() {
    if (!ctx || EVP_DigestInit_ex(ctx, blake2s(), nullptr) != 1) throw std::runtime_error("BLAKE2s unavailable");
  }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void update(Bytes b) {
    if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  }
  Hash final() {
    Hash h{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, h.data(), &n);
    return h;
  }
};

EVP_MAC* blake2sMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}

void nonce12(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void ensureCryptoReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

void randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;  // an empty span may have no storage at all
  ensureCryptoReady();
  randombytes_buf(out.data(), out.size());
}

uint32_t randomU32() {
  ensureCryptoReady();
  return randombytes_random();
}

uint64_t randomBetween(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = hi - lo;
  if (span < UINT32_MAX) return lo + randombytes_uniform(static_cast<uint32_t>(span + 1));
  uint64_t v = 0;
  randomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return span == UINT64_MAX ? v : lo + v % (span + 1);
}

void wipe(std::span<uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

Key newPrivateKey() {
  Key k{};
  randomBytes(k);
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

Key publicKeyOf(const Key& privateKey) {
  ensureCryptoReady();
  Key pub{};
  crypto_scalarmult_base(pub.data(), privateKey.data());
  return pub;
}

bool dh(Key& out, const Key& privateKey, const Key& publicKey) {
  ensureCryptoReady();
  return crypto_scalarmult(out.data(), privateKey.data(), publicKey.data()) == 0;
}

Hash hash(std::initializer_list<Bytes> parts) {
  Digest d;
  for (Bytes p : parts) d.update(p);
  return d.final();
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
  if (!ctx) throw std::runtime_error("BLAKE2SMAC unavailable");
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    throw std::runtime_error("BLAKE2SMAC init failed");
  }
  for (Bytes p : parts)
    if (!p.empty()) EVP_MAC_update(ctx, p.data(), p.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // RFC 2104 over BLAKE2s: keys longer than a block are hashed first.
  uint8_t block[kBlake2sBlock] = {};
  if (key.size() > kBlake2sBlock) {
    Hash k = hash({key});
    std::memcpy(block, k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlake2sBlock];
  for (size_t i = 0; i < kBlake2sBlock; ++i) pad[i] = block[i] ^ 0x36;
  Digest inner;
  inner.update(Bytes(pad, sizeof pad));
  for (Bytes p : parts) inner.update(p);
  Hash ih = inner.final();
  for (size_t i = 0; i < kBlake2sBlock; ++i) pad[i] = block[i] ^ 0x5c;
  Digest outer;
  outer.update(Bytes(pad, sizeof pad));
  outer.update(ih);
  Hash out = outer.final();
  wipe(std::span(block));
  wipe(std::span(pad));
  wipe(ih);
  return out;
}

void kdf(const Hash& chainingKey, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
  Hash t0 = hmac(chainingKey, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash t1 = hmac(t0, {Bytes(&one, 1)});
  if (out1) *out1 = t1;
  if (out2 || out3) {
    Hash t2 = hmac(t0, {t1, Bytes(&two, 1)});
    if (out2) *out2 = t2;
    if (out3) *out3 = hmac(t0, {t2, Bytes(&three, 1)});
    wipe(t2);
  }
  wipe(t0);
  wipe(t1);
}

void aeadSeal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, std::span<uint8_t> out) {
  uint8_t n[12];
  nonce12(counter, n);
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &maclen, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr, n, key.data());
}

bool aeadOpen(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  uint8_t n[12];
  nonce12(counter, n);
  size_t len = sealed.size() - kTagSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             out.data(), nullptr, sealed.data(), len, sealed.data() + len, ad.data(), ad.size(), n, key.data()) == 0;
}

void xaeadSeal(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes plain, Bytes ad,
               std::span<uint8_t> out) {
  unsigned long long maclen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &maclen, plain.data(),
                                                      plain.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                                      key.data());
}

bool xaeadOpen(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes sealed, Bytes ad,
               std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  size_t len = sealed.size() - kTagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), len,
                                                             sealed.data() + len, ad.data(), ad.size(), nonce.data(),
                                                             key.data()) == 0;
}

void chachaXor(const Key& key, std::span<const uint8_t, 12> nonce, std::span<uint8_t> data) {
  ensureCryptoReady();
  crypto_stream_chacha20_ietf_xor(data.data(), data.data(), data.size(), nonce.data(), key.data());
}

bool equalCT(Bytes a, Bytes b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

bool isZero(Bytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

}  // namespace lumarin::awg
