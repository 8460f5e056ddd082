// The control-plane transport: the round-tripper of every request to the
// service's own control plane (configuration fetches, refetches, DNS over
// HTTPS lookups).
//
// Each https request gets a fresh TCP connection through `dial`, TLS with a
// browser-like ClientHello and the distrusted-key chain rule
// (controlplane_tls.h), then one exchange over HTTP/2 when the server
// negotiates "h2", or HTTP/1.1 without keep-alive otherwise; the connection
// is closed when the response has been read. Nothing is pooled, so the
// transport holds no mutable state and serves any number of requests at
// once. Other schemes go to `plain` unchanged. Dial, handshake, chain-check
// and exchange errors are returned as they are (callers word their own
// messages).
#pragma once

#include <memory>
#include <string>

#include "base/tls.h"
#include "lumarin/http/http.h"

namespace lumarin::http {

struct ControlPlaneTransportOptions {
  DialFunc dial;  // required: the TCP connection for "host:port"
  // Requests whose scheme is not "https"; default: an HTTP/1.1 transport
  // over `dial` (one connection per request).
  RoundTripperPtr plain;
  Duration handshakeTimeout = std::chrono::seconds(10);
  size_t maxBodyBytes = 32 << 20;
};

// Where an https URL is dialled: "host:port" (443 when the URL has no port,
// IPv6 literals in brackets), and the TLS server name (the bare host).
struct ControlDialTarget {
  std::string address;
  std::string serverName;
};
ControlDialTarget controlDialTarget(const Url& u);

// Hands out conn to the first dial; every later dial fails with
// "control-plane transport: one-shot connection already consumed". A
// connection never handed out is closed when the last copy of the function
// goes.
DialFunc oneShotDial(StreamConnPtr conn);

class controlPlaneTransport final : public RoundTripper {
 public:
  explicit controlPlaneTransport(ControlPlaneTransportOptions opts);

  Task<Result<Response>> roundTrip(Context ctx, Request req) override;

  // A TLS connection to address for serverName (required), verified by
  // the control plane's rules; the handshake is limited to
  // handshakeTimeout, and the TCP connection is closed when it fails.
  Task<Result<std::unique_ptr<TlsConn>>> dialTLS(Context ctx, std::string address, std::string serverName) const;

 private:
  ControlPlaneTransportOptions opts_;
};

// A direct TCP dial whose connect is limited to `limit`.
DialFunc directControlDial(Duration limit = std::chrono::seconds(10));

// The instance a one-off caller makes for itself: direct dials limited to
// 10 s, and a plain transport over the same dial.
RoundTripperPtr newDirectControlPlaneTransport();

}  // namespace lumarin::http
