// The first hop of an `xray` document: the server the device itself dials
// for the default route (outbounds[0], followed through its chain of
// dialer proxies), and the reading of an `xray` transport entry that
// ParseTunnelConfig reports without building a core instance.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "configyaml/config_node.h"
#include "lumarin/config/xray/json_tree.h"
#include "lumarin/config/xray/normalize.h"

namespace lumarin::config {

// "host:port" of the server of a (normalized) document's first hop, or ""
// when no outbound names a server.
std::string xrayFirstHop(const Json& doc);

// The route tags the entry marks as required: its `requiredLegs` and every
// tagged outbound with `required` true, sorted and without repeats.
std::vector<std::string> xrayRequiredTags(const Json& doc, const XrayLegSiblings& siblings);

struct XrayFirstHopReading {
  bool recognised = false;  // the entry is an `xray` transport
  std::string firstHop;
  std::vector<std::string> required;
  Error err;  // the normalization error of a recognised entry
};
// transport: the transport map with its `$type`.
XrayFirstHopReading xrayReadFirstHop(const configyaml::ConfigNode& transport, const XrayNormalizeOptions& options = {});

}  // namespace lumarin::config
