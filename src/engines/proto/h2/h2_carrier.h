// The HTTP/2 stream layer: one request stream per connection (nghttp2),
// whose request body carries our bytes and whose response body carries the
// server's, over an inner endpoint (TLS with ALPN "h2" in practice).
//
// The request is `method` (PUT) for `path` to a host picked at random from
// `hosts` (the inner connection's remote address when empty). Writes become
// DATA frames as flow control allows; reads take response DATA, and the
// window is given back as the caller consumes it, so a slow reader holds at
// most one window of the server's bytes. closeWrite() ends the request body
// (END_STREAM); the response goes on.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct H2Options {
  std::vector<std::string> hosts;
  std::string path = "/";
  std::string method = "PUT";
  std::vector<std::pair<std::string, std::string>> headers;
  Duration handshakeTimeout = std::chrono::seconds(15);
};

// Fails on a bad path, method or header.
Result<StreamEndpointPtr> newH2Carrier(StreamEndpointPtr inner, H2Options opts);

}  // namespace lumarin::proto
