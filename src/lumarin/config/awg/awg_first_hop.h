// The AmneziaWG configuration as the parse-only paths see it: the peer's
// first hop without building a device, and the transport's parse step with
// its error masked for logs and the host.
#pragma once

#include <string>

#include "base/error.h"
#include "configyaml/config_node.h"
#include "lumarin/config/awg/awg_config.h"

namespace lumarin::config {

struct AWGFirstHopReading {
  std::string firstHop;  // the first peer's endpoint exactly as configured
  bool isAWG = false;    // the node's `$type` is "awg"
  Error err;             // masked
};

// For a node whose `$type` is "awg": its configuration parsed and checked,
// and the first peer's endpoint (no name resolution), or the masked parse
// error. For any other node: nothing, isAWG clear.
AWGFirstHopReading AWGFirstHopForParse(const configyaml::ConfigNode& node);

// The `awg` transport's parse step: parseAWGConfig, a failure reported as
// "invalid awg config: %w" around the masked error.
Result<AWGConfig> parseAWGTransportConfig(const configyaml::ConfigNode& node);

}  // namespace lumarin::config
