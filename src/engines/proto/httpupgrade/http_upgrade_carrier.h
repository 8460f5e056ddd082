// The HTTP upgrade stream layer: a plain HTTP/1.1 Upgrade handshake, after
// which the connection carries the raw stream (no framing).
//
// The request is "GET path HTTP/1.1" with Host, "Connection: Upgrade",
// "Upgrade: websocket" and the caller's headers; the server must answer 101
// with the same Upgrade and Connection tokens. Bytes that follow the answer
// in the same read belong to the stream.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net.h"

namespace lumarin::proto {

struct HttpUpgradeOptions {
  std::string host;  // empty: the inner connection's remote address
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  Duration handshakeTimeout = std::chrono::seconds(15);
};

Result<StreamEndpointPtr> newHttpUpgradeCarrier(StreamEndpointPtr inner, HttpUpgradeOptions opts);

}  // namespace lumarin::proto
