#include "engines/proto/vmess/crypto.h"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace lumarin::proto::vmess {

namespace {

constexpr size_t kBlock = 64;  // SHA-256's block, and so every level's

// The hash of level `level`: SHA-256 at 0, else HMAC keyed keys[level-1]
// over the level below.
Digest levelHash(std::span<const std::span<const uint8_t>> keys, size_t level, std::span<const uint8_t> msg) {
  if (level == 0) return sha256(msg);
  std::span<const uint8_t> k = keys[level - 1];
  Digest hashedKey;
  if (k.size() > kBlock) {
    hashedKey = levelHash(keys, level - 1, k);
    k = hashedKey;
  }
  std::vector<uint8_t> buf(kBlock + std::max(msg.size(), sizeof(Digest)));
  std::memset(buf.data(), 0x36, kBlock);
  for (size_t i = 0; i < k.size(); ++i) buf[i] ^= k[i];
  std::memcpy(buf.data() + kBlock, msg.data(), msg.size());
  Digest inner = levelHash(keys, level - 1, std::span(buf).first(kBlock + msg.size()));
  std::memset(buf.data(), 0x5c, kBlock);
  for (size_t i = 0; i < k.size(); ++i) buf[i] ^= k[i];
  std::memcpy(buf.data() + kBlock, inner.data(), inner.size());
  return levelHash(keys, level - 1, std::span(buf).first(kBlock + inner.size()));
}

const EVP_CIPHER* evpCipher(AeadKind k) {
  static const EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const EVP_CIPHER* c = k == AeadKind::Aes128Gcm ? gcm : chacha;
  if (!c) throw std::runtime_error("OpenSSL lacks a VMess cipher");
  return c;
}

// Digests and the Auth ID block cipher fetched once: the legacy getters
// (EVP_sha256() and the like) look the algorithm up by name on every use,
// and the KDF hashes a dozen times per connection.
const EVP_MD* fetchedMd(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error(std::string("OpenSSL lacks ") + name);
  return md;
}

const EVP_CIPHER* aes128Ecb() {
  static const EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  if (!c) throw std::runtime_error("OpenSSL lacks AES-128-ECB");
  return c;
}

void ensureGcrypt() {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

}  // namespace

Digest sha256(std::span<const uint8_t> data) {
  Digest d;
  unsigned len = 0;
  static const EVP_MD* const md = fetchedMd("SHA2-256");
  EVP_Digest(data.data(), data.size(), d.data(), &len, md, nullptr);
  return d;
}

Key16 md5(std::span<const uint8_t> data) {
  Key16 d;
  unsigned len = 0;
  static const EVP_MD* const md = fetchedMd("MD5");
  EVP_Digest(data.data(), data.size(), d.data(), &len, md, nullptr);
  return d;
}

Digest kdf(std::span<const uint8_t> key, KdfPath path) {
  std::vector<std::span<const uint8_t>> keys;
  keys.push_back(kdfLabel("VMess AEAD KDF"));
  keys.insert(keys.end(), path.begin(), path.end());
  return levelHash(keys, keys.size(), key);
}

Key16 kdf16(std::span<const uint8_t> key, KdfPath path) {
  Digest d = kdf(key, path);
  Key16 k;
  std::memcpy(k.data(), d.data(), k.size());
  return k;
}

Key16 commandKey(const Uuid& id) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  std::vector<uint8_t> in(id.bytes.begin(), id.bytes.end());
  in.insert(in.end(), kSalt.begin(), kSalt.end());
  return md5(in);
}

namespace {
void aesBlock(const Key16& cmdKey, const uint8_t* in, uint8_t* out, bool encrypt) {
  Key16 k = kdf16(cmdKey, {kdfLabel("AES Auth ID Encryption")});
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, aes128Ecb(), nullptr, k.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int len = 0;
  EVP_CipherUpdate(c, out, &len, in, 16);
  EVP_CIPHER_CTX_free(c);
}
}  // namespace

Key16 sealAuthId(const Key16& cmdKey, int64_t unixTime, std::span<const uint8_t, 4> random) {
  uint8_t plain[16];
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(static_cast<uint64_t>(unixTime) >> (56 - 8 * i));
  std::memcpy(plain + 8, random.data(), 4);
  uint32_t crc = static_cast<uint32_t>(crc32(0, plain, 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  Key16 out;
  aesBlock(cmdKey, plain, out.data(), true);
  return out;
}

int64_t openAuthId(const Key16& cmdKey, const Key16& authId) {
  uint8_t plain[16];
  aesBlock(cmdKey, authId.data(), plain, false);
  uint32_t crc = static_cast<uint32_t>(crc32(0, plain, 12));
  uint32_t got = (uint32_t{plain[12]} << 24) | (uint32_t{plain[13]} << 16) | (uint32_t{plain[14]} << 8) | plain[15];
  if (crc != got) return -1;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | plain[i];
  return static_cast<int64_t>(t);
}

Aead::Aead(AeadKind kind, Direction dir, std::span<const uint8_t> key) : dir_(dir), ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  int ok = dir_ == Seal ? EVP_EncryptInit_ex2(ctx_, evpCipher(kind), key.data(), nullptr, nullptr)
                        : EVP_DecryptInit_ex2(ctx_, evpCipher(kind), key.data(), nullptr, nullptr);
  if (ok != 1) throw std::runtime_error("AEAD init failed");
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

void Aead::seal(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
                uint8_t* tag) {
  int len = 0;
  EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr);
  if (!aad.empty()) EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!in.empty()) EVP_EncryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx_, out + in.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag);
}

bool Aead::open(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> ct, const uint8_t* tag,
                uint8_t* out) {
  int len = 0;
  EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr);
  bool ok = aad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  ok = ok && (ct.empty() || EVP_DecryptUpdate(ctx_, out, &len, ct.data(), static_cast<int>(ct.size())) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx_, out + ct.size(), &len) == 1;
  if (!ok && !ct.empty()) std::memset(out, 0, ct.size());
  return ok;
}

ShakeStream::ShakeStream(std::span<const uint8_t> seed) {
  ensureGcrypt();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHAKE128, 0) != 0) throw std::runtime_error("libgcrypt lacks SHAKE128");
  gcry_md_write(h, seed.data(), seed.size());
  md_ = h;
}

ShakeStream::~ShakeStream() { gcry_md_close(md_); }

uint16_t ShakeStream::next() {
  if (pos_ + 2 > block_.size()) {
    gcry_md_extract(md_, GCRY_MD_SHAKE128, block_.data(), block_.size());
    pos_ = 0;
  }
  uint16_t v = static_cast<uint16_t>((block_[pos_] << 8) | block_[pos_ + 1]);
  pos_ += 2;
  return v;
}

}  // namespace lumarin::proto::vmess
