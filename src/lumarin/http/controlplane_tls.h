// TLS client settings of control-plane connections: a ClientHello shaped like
// that of the Firefox browser (version 148) as far as OpenSSL 3 lets us, peer
// verification against the process's trusted roots, and the distrusted-key
// chain rule (controlplane_chains.h) run right after the standard check.
//
// Each connection gets its own OpenSSL context (the roots are shared), so
// that the chain rule's refusal can be handed back to the dialer in its own
// words rather than as an OpenSSL verify code.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace lumarin::http {

// Adds trust anchors (PEM certificates) to the roots of control-plane
// connections, on top of the system's (tests add their private CA).
Error addControlPlaneTrustedCertificatesPEM(std::string_view pem);

class ControlTlsContext {
 public:
  static Result<std::unique_ptr<ControlTlsContext>> make();
  ~ControlTlsContext();
  ControlTlsContext(const ControlTlsContext&) = delete;
  ControlTlsContext& operator=(const ControlTlsContext&) = delete;

  // The OpenSSL SSL_CTX* for TlsClientOptions::sslContext.
  void* sslContext() const;
  // The chain rule's refusal during the last handshake, or nil.
  Error chainError() const;

  struct Impl;

 private:
  explicit ControlTlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumarin::http
