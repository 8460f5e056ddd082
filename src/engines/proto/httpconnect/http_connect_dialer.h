// HTTP CONNECT client: TCP streams through an HTTP proxy reached over a
// carrier endpoint.
//
// The request is "CONNECT host:port HTTP/1.1" with Host, optional
// "Proxy-Authorization: Basic ..." and the caller's headers. A 2xx answer
// opens the tunnel (bytes after the answer's header belong to it); 407 (and
// 401, which some proxies send instead) fails with kind AuthRefused; any other status fails with the status line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct HttpConnectOptions {
  std::string username, password;  // both empty: no Proxy-Authorization
  std::vector<std::pair<std::string, std::string>> headers;
  Duration handshakeTimeout = std::chrono::seconds(15);
};

StreamDialerPtr newHttpConnectStreamDialer(StreamEndpointPtr server, HttpConnectOptions opts);

}  // namespace lumarin::proto
