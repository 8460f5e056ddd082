// The WebSocket stream layer: a byte stream carried in binary messages over
// any inner stream endpoint (plain, or TLS for wss).
//
// The opening handshake is a GET for `path` with the Host header, the
// caller's extra headers and, when early data is enabled, up to maxEarlyData
// bytes of the first write sent base64url-encoded (no padding) in
// earlyDataHeader. Early data is taken from the path's query too: "ed=N" sets
// maxEarlyData (the query is sent as written). With early data the handshake
// waits for the first write (or the first read, with nothing early).
//
// Writes go out as binary frames of at most 64 KiB, masked with keys from
// the cryptographic generator; reads take data messages of any length
// straight into the caller's buffer. closeWrite() sends a close frame and
// leaves the reading side open until the server's close frame.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct WsOptions {
  // The Host header; empty: the inner connection's remote address.
  std::string host;
  // Request target, "/" when empty; may carry a query ("/ws?ed=2048").
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  size_t maxEarlyData = 0;
  std::string earlyDataHeader = "Sec-WebSocket-Protocol";
  Duration handshakeTimeout = std::chrono::seconds(15);
};

// Fails on a header name or value that would break the request (CR, LF,
// NUL, non-token names) or a bad "ed" value.
Result<StreamEndpointPtr> newWebSocketCarrier(StreamEndpointPtr inner, WsOptions opts);

}  // namespace lumarin::proto
