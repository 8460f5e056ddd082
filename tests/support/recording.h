// Endpoints whose connections record the raw bytes the server sends, for
// tamper tables over real server streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/net.h"

namespace lumarin::testing {

using Recorded = std::shared_ptr<std::vector<uint8_t>>;

// Connections of inner, each appending what it reads to rec.
StreamEndpointPtr recordingEndpoint(StreamEndpointPtr inner, Recorded rec);
// The same over a direct TCP connection to address ("host:port").
StreamEndpointPtr recordingEndpoint(const std::string& address, Recorded rec);

}  // namespace lumarin::testing
