#include "engines/proto/tls/client_hello.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "base/format.h"

namespace lumarin::proto {

namespace {

// What one browser offers, in its order. OpenSSL always sends its TLS 1.3
// suites first, as the browsers do.
struct ShapeSpec {
  const char* tls13;
  const char* tls12;
  // The preferred groups list needs an OpenSSL that knows the hybrid
  // post-quantum group and several key shares ("*"); older ones take the
  // fallback, which keeps the order of the rest and sends one key share.
  const char* groups;
  const char* groupsFallback;
  const char* sigalgs;
  const char* limits;
};

constexpr const char* kCommonLimits =
    "GREASE values, the browser's extension order, ALPS, compressed certificates, padding to the browser's length "
    "and session resumption tickets of a browser's shape cannot be made by OpenSSL; signature schemes with SHA-1 "
    "are left out at OpenSSL's default security level";

const ShapeSpec kFirefox = {
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "*X25519MLKEM768:*x25519:*P-256:P-384:P-521:ffdhe2048:ffdhe3072",
    "x25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ECDSA+SHA1:rsa_pkcs1_sha1",
    "; delegated credentials and the record size limit are not offered",
};

const ShapeSpec kChrome = {
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "*X25519MLKEM768:*x25519:P-256:P-384",
    "x25519:P-256:P-384",
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:"
    "ecdsa_secp384r1_sha384:rsa_pss_rsae_sha384:rsa_pkcs1_sha384:"
    "rsa_pss_rsae_sha512:rsa_pkcs1_sha512",
    "; the extension order Chrome randomizes per connection is OpenSSL's fixed one",
};

const ShapeSpec kSafari = {
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA",
    "*X25519MLKEM768:*x25519:P-256:P-384:P-521",
    "x25519:P-256:P-384:P-521",
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:"
    "ecdsa_secp384r1_sha384:ECDSA+SHA1:rsa_pss_rsae_sha384:rsa_pkcs1_sha384:"
    "rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1",
    "; the triple-DES suites Safari still lists are not offered",
};

const ShapeSpec* specOf(HelloShape s) {
  switch (s) {
    case HelloShape::Chrome: return &kChrome;
    case HelloShape::Firefox: return &kFirefox;
    case HelloShape::Safari: return &kSafari;
    case HelloShape::OpenSSL: return nullptr;
  }
  return nullptr;
}

Error opensslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return Error::make(std::string("tls: ") + what + (e ? std::string(": ") + buf : std::string()));
}

}  // namespace

Result<HelloShape> helloShapeFor(std::string_view fp) {
  if (fp.empty() || fp == "none") return HelloShape::OpenSSL;
  if (fp == "chrome" || fp == "edge" || fp == "android" || fp == "360" || fp == "qq") return HelloShape::Chrome;
  if (fp == "firefox") return HelloShape::Firefox;
  if (fp == "safari" || fp == "ios") return HelloShape::Safari;
  if (fp == "random" || fp == "randomized") {
    uint8_t b = 0;
    if (RAND_bytes(&b, 1) != 1) return fail(Error::make("tls: the random generator failed"));
    static constexpr HelloShape kBrowsers[] = {HelloShape::Chrome, HelloShape::Firefox, HelloShape::Safari};
    return kBrowsers[b % 3];
  }
  return fail(errorf("unknown TLS fingerprint %q", fp));
}

std::string_view helloShapeName(HelloShape s) {
  switch (s) {
    case HelloShape::Chrome: return "chrome";
    case HelloShape::Firefox: return "firefox";
    case HelloShape::Safari: return "safari";
    case HelloShape::OpenSSL: return "openssl";
  }
  return "openssl";
}

Error applyHelloShape(ssl_ctx_st* c, HelloShape s) {
  const ShapeSpec* spec = specOf(s);
  if (!spec) return {};
  if (SSL_CTX_set_ciphersuites(c, spec->tls13) != 1 || SSL_CTX_set_cipher_list(c, spec->tls12) != 1)
    return opensslError("cannot set cipher suites");
  if (SSL_CTX_set1_groups_list(c, spec->groups) != 1) {
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(c, spec->groupsFallback) != 1) return opensslError("cannot set groups");
  }
  if (SSL_CTX_set1_sigalgs_list(c, spec->sigalgs) != 1) return opensslError("cannot set signature algorithms");
  // The browsers ask for a stapled OCSP answer and for certificate
  // timestamps; neither is enforced (the timestamps only in permissive mode).
  SSL_CTX_set_tlsext_status_type(c, TLSEXT_STATUSTYPE_ocsp);
  if (SSL_CTX_enable_ct(c, SSL_CT_VALIDATION_PERMISSIVE) != 1) ERR_clear_error();
  // No browser sends encrypt_then_mac.
  SSL_CTX_set_options(c, SSL_OP_NO_ENCRYPT_THEN_MAC);
  return {};
}

std::string_view helloShapeLimits(HelloShape s) {
  static const std::string chrome = std::string(kCommonLimits) + kChrome.limits;
  static const std::string firefox = std::string(kCommonLimits) + kFirefox.limits;
  static const std::string safari = std::string(kCommonLimits) + kSafari.limits;
  switch (s) {
    case HelloShape::Chrome: return chrome;
    case HelloShape::Firefox: return firefox;
    case HelloShape::Safari: return safari;
    case HelloShape::OpenSSL: return "OpenSSL's own ClientHello; no browser is imitated";
  }
  return {};
}

}  // namespace lumarin::proto
