// The distrusted-key chain rule over certificate hierarchies made in memory:
// root R; intermediate D with the distrusted key K1, certified by R; an
// intermediate key KI certified twice under one name, once by D (I_viaD) and
// once by R (I_viaR); a leaf signed by KI. Leaf -> I_viaD -> D -> R runs
// through K1, leaf -> I_viaR -> R does not.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>

#include "lumarin/http/controlplane_chains.h"

namespace lumarin::http {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key `subject` named cn, signed by issuerKey under
// issuerCert's name (self-signed when issuerCert is null).
CertPtr makeCert(const std::string& cn, const KeyPtr& subject, X509* issuerCert, const KeyPtr& issuerKey, bool ca) {
  static long serial = 1;
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuerCert ? X509_get_subject_name(issuerCert) : name);
  X509_set_pubkey(c, subject.get());
  X509* issuerForExt = issuerCert ? issuerCert : c;
  addExt(c, issuerForExt, NID_subject_key_identifier, "hash");
  addExt(c, issuerForExt, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExt(c, issuerForExt, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, issuerForExt, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, issuerForExt, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, issuerForExt, NID_ext_key_usage, "serverAuth");
    addExt(c, issuerForExt, NID_subject_alt_name, "DNS:localhost");
  }
  EXPECT_GT(X509_sign(c, issuerKey.get(), EVP_sha256()), 0);
  return CertPtr(c, X509_free);
}

struct Hierarchy {
  KeyPtr kR = newKey(), k1 = newKey(), kI = newKey(), kLeaf = newKey();
  CertPtr root = makeCert("Test Root", kR, nullptr, kR, true);
  CertPtr d = makeCert("Distrusted Intermediate", k1, root.get(), kR, true);
  CertPtr iViaD = makeCert("Issuing Intermediate", kI, d.get(), k1, true);
  CertPtr iViaR = makeCert("Issuing Intermediate", kI, root.get(), kR, true);
  CertPtr leaf = makeCert("localhost", kLeaf, iViaR.get(), kI, false);
};

std::string spkiPrefix(const CertPtr& c) { return spkiSHA256Hex(c.get()).substr(0, 16); }

std::string distrustedText(const CertPtr& c) {
  return "x509: no valid chains built: every chain goes through a distrusted eMudhra intermediate key (SPKI SHA-256 " +
         spkiPrefix(c) + "..., CVE-2026-111943)";
}

TEST(ControlChains, SpkiDigestMatchesOpenSSLCommandLine) {
  // Certificate and digest made with the openssl command:
  //   openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum
  const char* pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBgjCCASegAwIBAgIUPZO5RgtM/9/UuA/b8GJR6hXdHCYwCgYIKoZIzj0EAwIw\n"
      "FjEUMBIGA1UEAwwLc3BraSB2ZWN0b3IwHhcNMjYxMjE2MDc1NjIxWhcNMzYxMjEz\n"
      "MDc1NjIxWjAWMRQwEgYDVQQDDAtzcGtpIHZlY3RvcjBZMBMGByqGSM49AgEGCCqG\n"
      "SM49AwEHA0IABEB+9nUPRBp2752iHfkbD2wsx0+wbp/km0vyzzglMlV1OqIIqxNa\n"
      "FQTS/igEght501253D86NlDk1vlyubpW3hqjUzBRMB0GA1UdDgQWBBQBBh+PMB1W\n"
      "bUjfXy5JjiwPT2yEFDAfBgNVHSMEGDAWgBQBBh+PMB1WbUjfXy5JjiwPT2yEFDAP\n"
      "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQDK8qX/KLOrDgL9lFPU\n"
      "nZq7GUayxqb6/zcb9RRzeNIkfwIhAN8VxitYmUlkuEw1uDJqzh2z+i3KSKTzAEUA\n"
      "DdDSwY2K\n"
      "-----END CERTIFICATE-----\n";
  BIO* bio = BIO_new_mem_buf(pem, -1);
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  ASSERT_TRUE(cert);
  EXPECT_EQ(spkiSHA256Hex(cert.get()), "43dfed805b64e2ca46bd65e39d0dcfb96781daf6cd236000da714b54af87685b");
}

TEST(ControlChains, DistrustedInNamesTheFirstDistrustedKeyOfTheChain) {
  Hierarchy h;
  CertChain viaD{h.leaf, h.iViaD, h.d, h.root};
  setControlDistrustedSPKIs({spkiSHA256Hex(h.root.get()), spkiSHA256Hex(h.d.get())});
  EXPECT_EQ(controlTLSDistrustedIn(viaD), spkiSHA256Hex(h.d.get()));
  setControlDistrustedSPKIs({});
  EXPECT_EQ(controlTLSDistrustedIn(viaD), "");
}

TEST(ControlChains, CheckChainsTable) {
  Hierarchy h;
  CertChain viaD{h.leaf, h.iViaD, h.d, h.root};
  CertChain viaR{h.leaf, h.iViaR, h.root};
  CertChain peer{h.leaf, h.iViaD, h.d};
  struct Case {
    const char* name;
    std::vector<CertPtr> distrusted;
    std::vector<CertChain> chains;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"one clean chain after a distrusted one", {h.d}, {viaD, viaR}, ""},
      {"no distrusted key at all", {}, {viaD}, ""},
      {"every chain distrusted", {h.d}, {viaD}, distrustedText(h.d)},
      {"the last distrusted digest is named", {h.d, h.iViaR}, {viaD, viaR}, distrustedText(h.iViaR)},
      {"no verified chain", {h.d}, {}, "x509: no valid chains built: no verified chain"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> digests;
    for (const auto& d : c.distrusted) digests.push_back(spkiSHA256Hex(d.get()));
    setControlDistrustedSPKIs(digests);
    Error e = controlTLSCheckChains(c.chains, peer);
    EXPECT_EQ(e ? e.text() : "", c.want) << c.name;
    if (!e) continue;
    const auto* payload = as<CertificateInvalidError>(e);
    ASSERT_NE(payload, nullptr) << c.name;
    EXPECT_EQ(payload->reason, "no valid chains");
    unsigned char* der = nullptr;
    int n = i2d_X509(h.leaf.get(), &der);
    EXPECT_EQ(payload->certDER, std::vector<uint8_t>(der, der + n)) << c.name;
    OPENSSL_free(der);
  }
}

// Verifies `served` (leaf first) the way a TLS client does, then applies
// the rule; returns the rule's verdict and the chain the context ends with.
struct Verdict {
  Error err;
  CertChain chainBefore, chainAfter;
};
Verdict verifyServed(const std::vector<CertPtr>& anchors, const std::vector<CertPtr>& served) {
  Verdict v;
  X509_STORE* store = X509_STORE_new();
  for (const auto& a : anchors) X509_STORE_add_cert(store, a.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : served) sk_X509_push(untrusted, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, served.front().get(), untrusted);
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  auto chainOf = [](STACK_OF(X509) * sk) {
    CertChain out;
    for (int i = 0; sk && i < sk_X509_num(sk); ++i) out.push_back(certRef(sk_X509_value(sk, i)));
    return out;
  };
  if (X509_verify_cert(ctx) != 1) {
    v.err = Error::make(std::string("standard verification failed: ") +
                        X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  } else {
    v.chainBefore = chainOf(X509_STORE_CTX_get0_chain(ctx));
    v.err = controlTLSVerifyConnection(ctx);
    v.chainAfter = chainOf(X509_STORE_CTX_get0_chain(ctx));
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return v;
}

bool holds(const CertChain& chain, const CertPtr& cert) {
  for (const auto& c : chain)
    if (X509_cmp(c.get(), cert.get()) == 0) return true;
  return false;
}

TEST(ControlChains, VerifyConnectionFindsTheChainOpenSSLDidNotBuild) {
  Hierarchy h;
  setControlDistrustedSPKIs({spkiSHA256Hex(h.d.get())});
  struct Case {
    const char* name;
    std::vector<CertPtr> anchors, served;
    bool builtThroughD;  // OpenSSL's own chain runs through D
    std::string want;
  };
  std::vector<Case> cases = {
      {"clean chain served after the distrusted one", {h.root}, {h.leaf, h.iViaD, h.d, h.iViaR}, true, ""},
      {"only the distrusted path served", {h.root}, {h.leaf, h.iViaD, h.d}, true, distrustedText(h.d)},
      {"only the clean path served", {h.root}, {h.leaf, h.iViaR}, false, ""},
      {"distrusted key among the trust anchors", {h.root, h.d}, {h.leaf, h.iViaD, h.iViaR}, true, ""},
      {"distrusted anchor and no other path", {h.root, h.d}, {h.leaf, h.iViaD}, true, distrustedText(h.d)},
  };
  for (const auto& c : cases) {
    Verdict v = verifyServed(c.anchors, c.served);
    ASSERT_FALSE(v.err && v.chainBefore.empty()) << c.name << ": " << v.err.text();
    EXPECT_EQ(holds(v.chainBefore, h.d), c.builtThroughD) << c.name;
    EXPECT_EQ(v.err ? v.err.text() : "", c.want) << c.name;
    if (!v.err) {
      EXPECT_EQ(controlTLSDistrustedIn(v.chainAfter), "") << c.name;
      EXPECT_TRUE(holds(v.chainAfter, h.leaf)) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumarin::http
