// TLS client connections over any stream connection (OpenSSL through Asio).
// The default client context trusts the system's roots plus any anchors added
// with addTrustedCertificatesPEM (tests add their private CA).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"

namespace lumarin {

struct TlsClientOptions {
  // Sent as SNI (unless an IP literal) and checked against the certificate.
  std::string serverName;
  // ALPN protocols in order of preference; empty sends none.
  std::vector<std::string> alpn;
  // A custom OpenSSL SSL_CTX* to use instead of the default context (owned
  // by the caller; must outlive the connection).
  void* sslContext = nullptr;
};

class TlsConn : public StreamConn {
 public:
  // The negotiated ALPN protocol, empty when none.
  virtual std::string alpn() const = 0;
  // The OpenSSL SSL* of the connection.
  virtual void* nativeHandle() = 0;
};

// Performs the handshake over raw; the result owns raw.
Task<Result<std::unique_ptr<TlsConn>>> tlsClient(StreamConnPtr raw, TlsClientOptions opts);

// Adds trust anchors (PEM certificates) to the default client context.
Error addTrustedCertificatesPEM(std::string_view pem);

}  // namespace lumarin
