#include "engines/proto/shadowsocks/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cctype>
#include <stdexcept>

#include "base/format.h"

namespace lumarin::ss {

namespace {

constexpr CipherInfo kCiphers[] = {
    {CipherId::Aes128Gcm, "AEAD_AES_128_GCM", "AES-128-GCM", 16},
    {CipherId::Aes192Gcm, "AEAD_AES_192_GCM", "AES-192-GCM", 24},
    {CipherId::Aes256Gcm, "AEAD_AES_256_GCM", "AES-256-GCM", 32},
    {CipherId::Chacha20Poly1305, "AEAD_CHACHA20_POLY1305", "CHACHA20-IETF-POLY1305", 32},
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The OpenSSL cipher objects, fetched once: an implicit fetch on every
// session start would take a global lock.
const EVP_CIPHER* evpCipher(CipherId id) {
  static const EVP_CIPHER* const table[] = {
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
  };
  const EVP_CIPHER* c = table[static_cast<int>(id)];
  if (!c) throw std::runtime_error("OpenSSL lacks a Shadowsocks cipher");
  return c;
}

// HMAC-SHA1 set up once: the one-shot HMAC() looks the MAC and its digest
// up by name on every call, under the library's global lock, and every
// connection (every datagram, for UDP) derives its subkeys with it.
const EVP_MAC_CTX* hmacSha1() {
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  if (!ctx) throw std::runtime_error("OpenSSL lacks HMAC-SHA1");
  return ctx;
}

struct MacCtx {
  EVP_MAC_CTX* p = EVP_MAC_CTX_dup(hmacSha1());
  MacCtx() {
    if (!p) throw std::bad_alloc();
  }
  ~MacCtx() { EVP_MAC_CTX_free(p); }
  // out receives the 20-byte HMAC of the parts under key.
  void mac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
    size_t len = 0;
    bool ok = EVP_MAC_init(p, key.data(), key.size(), nullptr) == 1;
    for (auto part : parts) ok = ok && EVP_MAC_update(p, part.data(), part.size()) == 1;
    if (!ok || EVP_MAC_final(p, out, &len, 20) != 1 || len != 20) throw std::runtime_error("HMAC-SHA1 failed");
  }
};

}  // namespace

const CipherInfo* findCipher(std::string_view name) {
  for (const auto& c : kCiphers)
    if (equalFold(name, c.name) || equalFold(name, c.altName)) return &c;
  return nullptr;
}

Key::Key(const CipherInfo& cipher, std::span<const uint8_t> bytes) : cipher_(&cipher) {
  if (bytes.size() != cipher.keySize) throw std::invalid_argument("shadowsocks key of the wrong size");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Subkey::~Subkey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<Key> newShadowsocksKey(std::string_view cipherName, std::string_view secret) {
  const CipherInfo* cipher = findCipher(cipherName);
  if (!cipher) return fail(errorf("unsupported cipher %v", cipherName));
  // D1 = MD5(secret), Di = MD5(Di-1 || secret), key = D1 || D2 || ... cut to size.
  std::array<uint8_t, kMaxKeySize + 16> out{};
  std::array<uint8_t, 16> prev{};
  size_t have = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  while (have < cipher->keySize) {
    unsigned len = 0;
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (have > 0) EVP_DigestUpdate(md, prev.data(), prev.size());
    EVP_DigestUpdate(md, secret.data(), secret.size());
    EVP_DigestFinal_ex(md, prev.data(), &len);
    std::copy(prev.begin(), prev.end(), out.begin() + have);
    have += prev.size();
  }
  EVP_MD_CTX_free(md);
  Key key(*cipher, std::span<const uint8_t>(out.data(), cipher->keySize));
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(prev.data(), prev.size());
  return key;
}

Subkey deriveSubkey(const Key& key, std::span<const uint8_t> salt) {
  static constexpr std::string_view kInfo = "ss-subkey";
  const std::span<const uint8_t> info(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size());
  Subkey sk;
  sk.size = key.cipher().keySize;
  MacCtx hmac;
  // Extract: PRK = HMAC(salt, key). Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  uint8_t prk[20];
  hmac.mac(salt, {key.bytes()}, prk);
  uint8_t t[20];
  size_t tLen = 0, have = 0;
  for (uint8_t i = 1; have < sk.size; ++i) {
    hmac.mac(prk, {std::span<const uint8_t>(t, tLen), info, std::span<const uint8_t>(&i, 1)}, t);
    tLen = sizeof t;
    size_t take = std::min(tLen, sk.size - have);
    std::copy(t, t + take, sk.bytes.begin() + have);
    have += take;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  return sk;
}

Aead::Aead(Direction dir, const CipherInfo& cipher) : dir_(dir), cipher_(&cipher) { context(); }

Aead::~Aead() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

EVP_CIPHER_CTX* Aead::context() {
  if (ctx_) return ctx_;
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) throw std::bad_alloc();
  const uint8_t* key = keySize_ ? key_.data() : nullptr;
  int ok = dir_ == Seal ? EVP_EncryptInit_ex2(ctx_, evpCipher(cipher_->id), key, nullptr, nullptr)
                        : EVP_DecryptInit_ex2(ctx_, evpCipher(cipher_->id), key, nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    throw std::runtime_error("AEAD context setup failed");
  }
  return ctx_;
}

void Aead::setKey(std::span<const uint8_t> key) {
  if (key.size() > key_.size()) throw std::invalid_argument("AEAD key too long");
  std::copy(key.begin(), key.end(), key_.begin());
  keySize_ = key.size();
  if (!ctx_) return;  // set when the context is built
  if (dir_ == Seal)
    EVP_EncryptInit_ex2(ctx_, nullptr, key.data(), nullptr, nullptr);
  else
    EVP_DecryptInit_ex2(ctx_, nullptr, key.data(), nullptr, nullptr);
}

void Aead::release() {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

void Aead::seal(const uint8_t* nonce, std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out,
                uint8_t* tag) {
  int len = 0;
  EVP_CIPHER_CTX* c = context();
  EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr);
  if (!a.empty()) EVP_EncryptUpdate(c, out, &len, a.data(), static_cast<int>(a.size()));
  if (!b.empty()) EVP_EncryptUpdate(c, out + a.size(), &len, b.data(), static_cast<int>(b.size()));
  EVP_EncryptFinal_ex(c, out + a.size() + b.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag);
}

bool Aead::open(const uint8_t* nonce, std::span<const uint8_t> ct, const uint8_t* tag, uint8_t* out) {
  int len = 0;
  EVP_CIPHER_CTX* c = context();
  EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr);
  bool ok = ct.empty() || EVP_DecryptUpdate(c, out, &len, ct.data(), static_cast<int>(ct.size())) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) == 1;
  ok = ok && EVP_DecryptFinal_ex(c, out + ct.size(), &len) == 1;
  if (!ok && !ct.empty()) OPENSSL_cleanse(out, ct.size());
  return ok;
}

}  // namespace lumarin::ss
