// The primitives of the WireGuard handshake and transport, on libsodium
// (X25519, ChaCha20-Poly1305, XChaCha20-Poly1305) and OpenSSL (BLAKE2s and
// its keyed form):
//
//   HASH(x)        BLAKE2s-256 of the concatenated parts
//   MAC(key, x)    keyed BLAKE2s with a 16-byte output
//   HMAC(key, x)   HMAC over BLAKE2s-256 (block size 64)
//   KDFn(ck, x)    the HKDF chain: t0 = HMAC(ck, x), t1 = HMAC(t0, 0x1),
//                  ti = HMAC(t0, t(i-1) || i)
//   AEAD(k, n, p, a)   ChaCha20-Poly1305 with the nonce 0^32 || LE64(n)
//   XAEAD(k, n, p, a)  XChaCha20-Poly1305 with a 24-byte nonce
//
// Functions that take a key never keep it; callers wipe their secrets with
// wipe().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace lumarin::awg {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// Initialises libsodium once; every other function calls it.
void ensureCryptoReady();

void randomBytes(std::span<uint8_t> out);
uint32_t randomU32();
// A uniform value in [lo, hi] (lo <= hi).
uint64_t randomBetween(uint64_t lo, uint64_t hi);

// Overwrites a secret so that it does not linger in freed memory.
void wipe(std::span<uint8_t> secret);

// A fresh clamped X25519 private key.
Key newPrivateKey();
Key publicKeyOf(const Key& privateKey);
// X25519(priv, pub). False when the result is all zeros (a low-order point).
bool dh(Key& out, const Key& privateKey, const Key& publicKey);

Hash hash(std::initializer_list<Bytes> parts);
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// KDF1..KDF3: fills the outputs given (out2 and out3 may be null).
void kdf(const Hash& chainingKey, Bytes input, Hash* out1, Hash* out2 = nullptr, Hash* out3 = nullptr);

// Seals plain into out (plain.size() + kTagSize bytes).
void aeadSeal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, std::span<uint8_t> out);
// Opens sealed into out (sealed.size() - kTagSize bytes); false when the tag
// does not verify (out is then unspecified).
bool aeadOpen(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, std::span<uint8_t> out);
void xaeadSeal(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes plain, Bytes ad,
               std::span<uint8_t> out);
bool xaeadOpen(const Key& key, std::span<const uint8_t, kXNonceSize> nonce, Bytes sealed, Bytes ad,
               std::span<uint8_t> out);

// XORs data with the ChaCha20 keystream of (key, 12-byte nonce), block 0.
void chachaXor(const Key& key, std::span<const uint8_t, 12> nonce, std::span<uint8_t> data);

// Constant-time comparison.
bool equalCT(Bytes a, Bytes b);
bool isZero(Bytes a);

template <size_t N>
Bytes bytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.data(), N);
}

}  // namespace lumarin::awg
