// The TLS client layer on OpenSSL, over any inner stream endpoint.
//
// One OpenSSL context per carrier (built once, shared by its connections):
// the server name (SNI, and the name the certificate must match), the ALPN
// list, allowInsecure (no chain or name check), pinned certificate digests
// (SHA-256 of the DER of any certificate the server presents; checked even
// with allowInsecure), and a ClientHello shape chosen by fingerprint name
// (client_hello.h). Roots are the system's plus anchors added with
// addTlsCarrierTrustedCertificatesPEM.
//
// The connection drives OpenSSL over its own buffers: a receive buffer that
// starts small and grows once data streams, and OpenSSL's record buffers
// released while idle, so that an idle connection holds little memory.
// closeWrite() sends close_notify and half-closes the inner stream; reads
// go on until the server's close_notify or the end of the inner stream.
//
// The dial trace gets clientHelloSent and serverHelloSeen. Handshake
// failures of TLS itself (certificate, alert, protocol, pin) are of kind
// TLSHandshake; an inner stream that fails during the handshake keeps its
// own error (reset, EOF, timeout).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct TlsOptions {
  // SNI (left out for an IP literal) and the verified name; required unless
  // allowInsecure.
  std::string serverName;
  std::vector<std::string> alpn;
  bool allowInsecure = false;
  std::vector<std::array<uint8_t, 32>> pinnedCertSha256;
  // "" (OpenSSL's own), "chrome", "firefox", "safari", "ios", "android",
  // "edge", "360", "qq", "random", "randomized"; see client_hello.h.
  std::string fingerprint;
  // Bounds the handshake on top of the dial's context.
  Duration handshakeTimeout = std::chrono::seconds(15);
};

// A TLS connection of this carrier.
class TlsStreamConn : public StreamConn {
 public:
  // The negotiated ALPN protocol; empty when none.
  virtual std::string alpn() const = 0;
  virtual std::string tlsVersion() const = 0;
};

// Fails on an unknown fingerprint, a bad ALPN entry, a missing server name
// without allowInsecure, or an OpenSSL setup failure. Connections are
// TlsStreamConn. Info is the inner endpoint's.
Result<StreamEndpointPtr> newTlsCarrier(StreamEndpointPtr inner, TlsOptions opts);

// Adds trust anchors (PEM certificates) to every TLS carrier's roots built
// after this call (tests add their private CA).
Error addTlsCarrierTrustedCertificatesPEM(std::string_view pem);

// Parses a digest written as 64 hex digits (colons allowed) or as base64.
Result<std::array<uint8_t, 32>> parseCertDigest(std::string_view text);

}  // namespace lumarin::proto
