// The walk that finds a configuration's uplinks: every server endpoint it
// names (address/port, server/server_port, endpoint, WebSocket URLs and
// Shadowsocks links), through core documents converted by their own
// transport's converter, skipping sections that never name a server the
// device dials (DNS, routing, inbounds, logs, ...) and outbounds that do not
// leave through a server (direct, block, dns). Depth-limited: a hostile
// document costs at most a bounded walk.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lumarin/config/supervise/uplink_set.h"
#include "lumarin/config/xray/json_tree.h"

namespace lumarin::config {

// Turns a node of a core-backed transport (its "$type" names the core) into
// the core's own JSON document. ownKeys are the top-level keys of that
// document, which are not walked again on the node itself; takePeers walks
// only the converted document's "peers".
struct UplinkConverter {
  std::function<std::optional<Json>(const Json& node)> convert;
  std::set<std::string> ownKeys;
  bool takePeers = false;
};
using UplinkConverters = std::map<std::string, UplinkConverter>;

// The converters of the cores this build has: `xray` (normalization),
// `awg` (its AmneziaWG section, whose peers hold the endpoints) and
// `singbox` (its engine document, from config text or the inline keys).
UplinkConverters defaultUplinkConverters();

// Walks a decoded configuration into the set.
void uplinkCollect(const Json& config, UplinkSet& set, const UplinkConverters& converters);
// Decodes text as JSON and walks it; text that does not decode leaves the set
// empty.
void uplinkCollectBytes(std::string_view text, UplinkSet& set, const UplinkConverters& converters);

// Whether a port value reaches port 53: the number 53, a list with
// 53, or a text whose comma-separated items include 53 or a range "a-b" /
// "a:b" covering it; an item that is not numbers counts as reaching it.
bool uplinkPortSpecReaches53(const Json& spec);

// The host and port of a Shadowsocks link ("ss://"): userinfo@host:port, or
// the base64 form (standard or URL-safe, padded or not) whose text after the
// last "@" is host:port. A port of 0 is no port.
struct UplinkHostPort {
  std::string host;
  std::optional<int> port;
};
std::optional<UplinkHostPort> uplinkShadowsocksLink(std::string_view link);

// The JSON summary of a configuration text's uplinks (the named method).
std::string UplinkEndpoints(std::string_view configText,
                            const UplinkConverters& converters = defaultUplinkConverters());

}  // namespace lumarin::config
