// The loader: the engine's JSON document read into a Config.
//
// Sections read: log, policy.levels, outbounds, routing, observatory,
// burstObservatory, dns. Every other key is ignored, at any level. A known
// key whose value has the wrong type or an invalid value fails the whole
// load, with an error that names the key path:
//
//   outbounds[2].streamSettings.network: unknown network "foo"
//   routing.rules[0].port: "70000" is not a port or a range of ports
//
// Checks that need the whole document are made here too: duplicate tags,
// rules naming a balancer that does not exist, circular chains of
// dialerProxy / proxySettings. Checks that depend on outbound handlers the
// client may still add (a rule's outboundTag, a chain's hop, a balancer's
// members) are made when the instance starts.
#pragma once

#include <string_view>

#include "base/error.h"
#include "engines/xray/config.h"

namespace lumarin::xray {

Result<Config> loadConfig(std::string_view jsonText);

// Protocol names (lower case) the loader reads; which of them the engine
// speaks is decided when an outbound is built.
bool knownProtocol(std::string_view name);

}  // namespace lumarin::xray
