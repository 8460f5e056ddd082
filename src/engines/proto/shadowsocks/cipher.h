// Shadowsocks AEAD ciphers: the cipher table, the master key derived from a
// password, the per-session subkey and a reusable AEAD context.
//
//   auto key = ss::newShadowsocksKey("chacha20-ietf-poly1305", "secret");
//   ss::Aead sealer(ss::Aead::Seal, key->cipher());
//   sealer.setKey(ss::deriveSubkey(*key, salt));
//
// Every message is sealed with a 12-byte nonce; a session counts its nonces
// up from zero in little-endian order (NonceCounter). Tags are 16 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace lumarin::ss {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kMaxKeySize = 32;

enum class CipherId { Aes128Gcm, Aes192Gcm, Aes256Gcm, Chacha20Poly1305 };

struct CipherInfo {
  CipherId id;
  std::string_view name;     // the canonical name, "AEAD_AES_128_GCM"
  std::string_view altName;  // the other accepted name, "AES-128-GCM"
  size_t keySize;            // also the salt size
};

// The cipher named `name` (either form, any case), or nullptr.
const CipherInfo* findCipher(std::string_view name);

// A cipher and its master key. Copies are cheap; the key bytes are wiped
// when the last holder goes away.
class Key {
 public:
  Key(const CipherInfo& cipher, std::span<const uint8_t> bytes);
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  const CipherInfo& cipher() const { return *cipher_; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), cipher_->keySize}; }
  size_t saltSize() const { return cipher_->keySize; }

 private:
  const CipherInfo* cipher_;
  std::array<uint8_t, kMaxKeySize> bytes_{};
};

// The master key of `cipherName` for the password `secret` (the bytes of
// OpenSSL's EVP_BytesToKey with MD5, one round, no salt). Fails for a cipher
// outside the table with "unsupported cipher: <name>".
Result<Key> newShadowsocksKey(std::string_view cipherName, std::string_view secret);

// HKDF-SHA1(master key, salt, "ss-subkey"), as long as the master key.
struct Subkey {
  std::array<uint8_t, kMaxKeySize> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
  ~Subkey();
};
Subkey deriveSubkey(const Key& key, std::span<const uint8_t> salt);

// The little-endian counter nonce of one direction of a session.
class NonceCounter {
 public:
  const uint8_t* data() const { return n_.data(); }
  void increment() {
    for (auto& b : n_)
      if (++b != 0) break;
  }

 private:
  std::array<uint8_t, kNonceSize> n_{};
};

// One direction's AEAD context, kept for the whole session so that each
// message only sets a nonce. Plaintext and ciphertext may share memory.
class Aead {
 public:
  enum Direction { Seal, Open };
  Aead(Direction dir, const CipherInfo& cipher);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  void setKey(std::span<const uint8_t> key);
  // Frees the cipher context (about a kilobyte) while the connection is
  // quiet; the next seal or open builds it again from the kept key.
  void release();

  // Encrypts the concatenation a||b into out (a.size()+b.size() bytes) and
  // writes the tag to tag (kTagSize bytes).
  void seal(const uint8_t* nonce, std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out, uint8_t* tag);
  void seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out, uint8_t* tag) {
    seal(nonce, in, {}, out, tag);
  }

  // Decrypts ct into out and checks the tag. On failure out is wiped and the
  // result is false.
  bool open(const uint8_t* nonce, std::span<const uint8_t> ct, const uint8_t* tag, uint8_t* out);

 private:
  EVP_CIPHER_CTX* context();

  Direction dir_;
  const CipherInfo* cipher_;
  std::array<uint8_t, kMaxKeySize> key_{};
  size_t keySize_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace lumarin::ss
