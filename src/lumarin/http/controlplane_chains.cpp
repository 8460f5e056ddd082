#include "lumarin/http/controlplane_chains.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/runtime.h"

namespace lumarin::http {

namespace {

// The published digests of the authority's eight distrusted intermediate
// keys belong here. This build was not given them, so the list starts empty
// and the rule refuses nothing until the client is configured with
// setControlDistrustedSPKIs; a made-up digest would only look like
// protection.
const std::vector<std::string>& defaultDistrustedSPKIs() {
  static const std::vector<std::string> digests;
  return digests;
}

struct DistrustedSetting {
  std::mutex mu;
  std::vector<std::string> digests = defaultDistrustedSPKIs();
};

// Candidate chains are tried one verification at a time; a peer that sends
// a tangle of cross-certificates only slows its own handshake, and only
// this far.
constexpr int kMaxVerifications = 32;
constexpr size_t kMaxPathLength = 8;

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string firstDistrusted(const CertChain& chain, const std::set<std::string>& distrusted) {
  if (distrusted.empty()) return {};
  for (const auto& c : chain) {
    std::string d = spkiSHA256Hex(c.get());
    if (distrusted.contains(d)) return d;
  }
  return {};
}

std::set<std::string> distrustedSet() {
  auto v = controlDistrustedSPKIs();
  return {v.begin(), v.end()};
}

CertChain chainOf(STACK_OF(X509) * sk) {
  CertChain out;
  if (!sk) return out;
  for (int i = 0; i < sk_X509_num(sk); ++i) out.push_back(certRef(sk_X509_value(sk, i)));
  return out;
}

Error certificateInvalid(const CertChain& peer, std::string detail) {
  CertificateInvalidError payload{"no valid chains", std::move(detail), {}};
  if (!peer.empty()) {
    unsigned char* der = nullptr;
    int n = i2d_X509(peer.front().get(), &der);
    if (n > 0) payload.certDER.assign(der, der + n);
    OPENSSL_free(der);
  }
  std::string text = "x509: no valid chains built: " + payload.detail;
  return Error::wrap(std::move(text), {}, std::move(payload));
}

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })>;

// Verifies the leaf again with only `path` (leaf first) as the peer's
// certificates, under the original context's store and parameters.
// Returns the verified chain, or nothing.
std::optional<CertChain> verifyOver(X509_STORE_CTX* orig, const std::vector<X509*>& path) {
  CertStackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return std::nullopt;
  for (X509* c : path)
    if (!sk_X509_push(untrusted.get(), c)) return std::nullopt;
  StoreCtxPtr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), X509_STORE_CTX_get0_store(orig), path.front(), untrusted.get()))
    return std::nullopt;
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(ctx.get()), X509_STORE_CTX_get0_param(orig));
  if (X509_verify_cert(ctx.get()) != 1) return std::nullopt;
  return chainOf(X509_STORE_CTX_get0_chain(ctx.get()));
}

// Walks the issuer candidates among the peer's certificates depth first,
// verifying each partial path, until a chain free of distrusted keys
// verifies. Every verified chain is appended to `verified`.
class ChainSearch {
 public:
  ChainSearch(X509_STORE_CTX* orig, std::vector<X509*> pool, const std::set<std::string>& distrusted,
              std::vector<CertChain>& verified)
      : orig_(orig), pool_(std::move(pool)), distrusted_(distrusted), verified_(verified) {}

  // The clean chain, when one verified.
  std::optional<CertChain> run(X509* leaf) {
    std::vector<X509*> path{leaf};
    return walk(path);
  }

 private:
  std::optional<CertChain> walk(std::vector<X509*>& path) {
    if (verifications_ >= kMaxVerifications) return std::nullopt;
    ++verifications_;
    if (auto chain = verifyOver(orig_, path)) {
      verified_.push_back(*chain);
      if (firstDistrusted(*chain, distrusted_).empty()) return chain;
    }
    if (path.size() >= kMaxPathLength) return std::nullopt;
    for (X509* c : pool_) {
      if (std::find(path.begin(), path.end(), c) != path.end()) continue;
      if (X509_check_issued(c, path.back()) != X509_V_OK) continue;
      path.push_back(c);
      auto found = walk(path);
      path.pop_back();
      if (found) return found;
    }
    return std::nullopt;
  }

  X509_STORE_CTX* orig_;
  std::vector<X509*> pool_;
  const std::set<std::string>& distrusted_;
  std::vector<CertChain>& verified_;
  int verifications_ = 0;
};

}  // namespace

std::vector<std::string> controlDistrustedSPKIs() {
  auto& s = Runtime::get().service<DistrustedSetting>();
  std::lock_guard lk(s.mu);
  return s.digests;
}

void setControlDistrustedSPKIs(std::vector<std::string> digests) {
  auto& s = Runtime::get().service<DistrustedSetting>();
  std::lock_guard lk(s.mu);
  s.digests = std::move(digests);
}

CertPtr certRef(x509_st* cert) {
  if (!cert || X509_up_ref(cert) != 1) return nullptr;
  return CertPtr(cert, X509_free);
}

std::string spkiSHA256Hex(const x509_st* cert) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  if (!pub) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(pub, &der);
  if (n <= 0) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  int ok = EVP_Digest(der, static_cast<size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return ok == 1 ? hex(md, mdLen) : std::string();
}

std::string controlTLSDistrustedIn(const CertChain& chain) { return firstDistrusted(chain, distrustedSet()); }

Error controlTLSCheckChains(const std::vector<CertChain>& verifiedChains, const CertChain& peerCertificates) {
  auto distrusted = distrustedSet();
  std::string last;
  for (const auto& chain : verifiedChains) {
    std::string d = firstDistrusted(chain, distrusted);
    if (d.empty()) return {};
    last = d;
  }
  if (verifiedChains.empty()) return certificateInvalid(peerCertificates, "no verified chain");
  return certificateInvalid(peerCertificates,
                            "every chain goes through a distrusted eMudhra intermediate key (SPKI SHA-256 " +
                                last.substr(0, 16) + "..., CVE-2026-111943)");
}

Error controlTLSVerifyConnection(x509_store_ctx_st* ctx) {
  auto distrusted = distrustedSet();
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  CertChain peer;
  peer.push_back(certRef(leaf));
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; untrusted && i < sk_X509_num(untrusted); ++i) {
    X509* c = sk_X509_value(untrusted, i);
    if (c != leaf) peer.push_back(certRef(c));
  }

  std::vector<CertChain> verified;
  if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx)) verified.push_back(chainOf(built));
  if (verified.empty() || distrusted.empty() || firstDistrusted(verified.front(), distrusted).empty())
    return controlTLSCheckChains(verified, peer);

  // A chain without the distrusted keys can only use the peer's other
  // certificates.
  std::vector<X509*> pool;
  for (size_t i = 1; i < peer.size(); ++i)
    if (!distrusted.contains(spkiSHA256Hex(peer[i].get()))) pool.push_back(peer[i].get());
  if (auto clean = ChainSearch(ctx, std::move(pool), distrusted, verified).run(leaf)) {
    STACK_OF(X509)* sk = sk_X509_new_null();
    for (const auto& c : *clean) {
      if (!sk) break;
      X509_up_ref(c.get());
      if (!sk_X509_push(sk, c.get())) {
        X509_free(c.get());
        sk_X509_pop_free(sk, X509_free);
        sk = nullptr;
      }
    }
    if (sk) X509_STORE_CTX_set0_verified_chain(ctx, sk);
    return {};
  }
  return controlTLSCheckChains(verified, peer);
}

}  // namespace lumarin::http
