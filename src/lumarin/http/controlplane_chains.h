// The extra certificate rule of control-plane connections: a peer whose
// every verified chain runs through a distrusted intermediate key is refused.
//
// OpenSSL builds one chain where the rule speaks of all of them, so
// controlTLSVerifyConnection, run after the standard verification succeeded,
// looks for other chains itself: it verifies again over the peer's
// certificates without the distrusted keys, following each issuer candidate
// in turn, until a chain without distrusted keys verifies (accept) or none is
// left (refuse). The verified chains it met are then judged by
// controlTLSCheckChains.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct x509_st;
struct x509_store_ctx_st;

namespace lumarin::http {

// The distrusted intermediate keys: SHA-256 digests of the certificates'
// SubjectPublicKeyInfo, 64 lower-case hexadecimal digits each. A setting of
// the client; see controlplane_chains.cpp for the default.
std::vector<std::string> controlDistrustedSPKIs();
void setControlDistrustedSPKIs(std::vector<std::string> digests);

// A certificate with its own reference.
using CertPtr = std::shared_ptr<x509_st>;
CertPtr certRef(x509_st* cert);
// A chain, leaf first.
using CertChain = std::vector<CertPtr>;

// The SHA-256 digest of the certificate's SubjectPublicKeyInfo in lower-case
// hexadecimal.
std::string spkiSHA256Hex(const x509_st* cert);

// Payload of a refused peer: the kind of fault ("no valid chains"), its
// detail, and the first peer certificate (DER).
struct CertificateInvalidError {
  std::string reason;
  std::string detail;
  std::vector<uint8_t> certDER;
};

// The first distrusted digest found in the chain, or empty.
std::string controlTLSDistrustedIn(const CertChain& chain);

// Nil when one chain holds no distrusted key; otherwise a certificate error
// for the first peer certificate naming the last distrusted digest found,
// or "no verified chain" when there is none.
Error controlTLSCheckChains(const std::vector<CertChain>& verifiedChains, const CertChain& peerCertificates);

// The extra verification over a store context whose standard verification
// just succeeded (the context's chain is the one OpenSSL built). On
// acceptance through another chain, that chain becomes the context's
// verified chain.
Error controlTLSVerifyConnection(x509_store_ctx_st* ctx);

}  // namespace lumarin::http
