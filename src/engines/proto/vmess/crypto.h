// The primitives VMess builds on: its key derivation (nested HMAC-SHA-256),
// the user's command key, the sealed authentication id, AES-128-GCM and
// ChaCha20-Poly1305 with 12-byte nonces and 16-byte tags, and the SHAKE128
// stream that masks chunk lengths.
//
//   kdf(key, {"VMess Header AEAD Key", authId, nonce})
//
// kdf(key, path) is HMAC-SHA-256 keyed "VMess AEAD KDF" used as the hash of
// an HMAC keyed path[0], that one as the hash of an HMAC keyed path[1], and
// so on; the innermost-built HMAC digests `key`. kdf16 is its first 16 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "engines/proto/common/uuid.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
struct gcry_md_handle;

namespace lumarin::proto::vmess {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;

using Key16 = std::array<uint8_t, 16>;
using Digest = std::array<uint8_t, 32>;

// A path element: text or raw bytes.
using KdfPath = std::initializer_list<std::span<const uint8_t>>;
inline std::span<const uint8_t> kdfLabel(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest kdf(std::span<const uint8_t> key, KdfPath path);
Key16 kdf16(std::span<const uint8_t> key, KdfPath path);

// MD5(id || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Key16 commandKey(const Uuid& id);

// AES-128 of [time, 8 bytes BE][random, 4 bytes][CRC-32 of those 12, BE]
// under kdf16(cmdKey, "AES Auth ID Encryption").
Key16 sealAuthId(const Key16& cmdKey, int64_t unixTime, std::span<const uint8_t, 4> random);
// The inverse, for tests and a server: the time, or -1 when the CRC fails.
int64_t openAuthId(const Key16& cmdKey, const Key16& authId);

Key16 md5(std::span<const uint8_t> data);
Digest sha256(std::span<const uint8_t> data);

enum class AeadKind { Aes128Gcm, Chacha20Poly1305 };

// One direction's AEAD context, kept so that each message only sets a nonce.
// In and out may be the same memory.
class Aead {
 public:
  enum Direction { Seal, Open };
  Aead(AeadKind kind, Direction dir, std::span<const uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Writes in.size() bytes of ciphertext to out and the tag to tag.
  void seal(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
            uint8_t* tag);
  // Decrypts ct into out and checks the tag; on failure out is wiped.
  bool open(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> ct, const uint8_t* tag,
            uint8_t* out);

 private:
  Direction dir_;
  EVP_CIPHER_CTX* ctx_;
};

// The SHAKE128 output of a seed, read two bytes at a time.
class ShakeStream {
 public:
  explicit ShakeStream(std::span<const uint8_t> seed);
  ~ShakeStream();
  ShakeStream(const ShakeStream&) = delete;
  ShakeStream& operator=(const ShakeStream&) = delete;
  uint16_t next();

 private:
  gcry_md_handle* md_;
  std::array<uint8_t, 168> block_{};  // one squeeze of the sponge
  size_t pos_ = 168;
};

}  // namespace lumarin::proto::vmess
