// The AmneziaWG configuration: the map node of an `awg` transport (or of an
// AmneziaWG leg) turned into a checked record, AWGConfig.
//
// parseAWGConfig is the one way in. The section is either written inline in
// the node or given as JSON or YAML text under `config`; snake_case aliases
// are rewritten to the JSON keys, text values of the integer and boolean
// knobs are coerced, the result is decoded into the record (keys matched
// without regard to letter case) and validate() checks every rule a device
// build relies on. Errors are plain values with fixed texts; callers that
// pass them to logs or the host mask them first (awg_mask.h).
//
// The record is plain data and is consumed as is by the device transport:
// text fields hold what the user wrote, keys are checked but kept in their
// given form (awgKeyHex gives the device's hex form), optional knobs are
// absent unless given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configyaml/config_node.h"

namespace lumarin::config {

// Text that also accepts a bare JSON number (or any other bare token) and
// keeps its literal text; JSON null leaves it empty. Its device text is the
// value itself, trimmed.
using AWGFlexString = std::string;

struct AWGPeer {
  std::string publicKey;                // 32 bytes, base64 or hex
  std::string presharedKey;             // optional, same form
  std::string endpoint;                 // host:port; the host may be a name
  std::vector<std::string> allowedIps;  // empty means 0.0.0.0/0 and ::/0
  AWGFlexString persistentKeepalive;
  std::map<std::string, configyaml::ConfigNode> uapi;  // peer-level passthrough keys

  bool operator==(const AWGPeer&) const = default;
};

struct AWGConfig {
  std::string privateKey;            // 32 bytes, base64 or hex
  std::vector<std::string> address;  // the tunnel's own addresses, IP or CIDR
  std::vector<std::string> dns;      // in-tunnel DNS servers
  int64_t mtu = 0;                   // 0: the default 1280
  std::optional<int64_t> jc, jmin, jmax;
  std::optional<int64_t> s1, s2, s3, s4;
  AWGFlexString h1, h2, h3, h4;
  std::string i1, i2, i3, i4, i5;  // signature packets in the tag language
  std::string headerProtectionKey;
  AWGFlexString contentPaddingAddition;
  AWGFlexString rekeyAfterTime;
  AWGFlexString rekeyTimeout;
  AWGFlexString rejectAfterTime;
  AWGFlexString keepaliveTimeout;
  AWGFlexString maxHandshakeAttempts;
  std::optional<bool> randomTrailers;
  std::optional<bool> disableCookies;
  std::map<std::string, configyaml::ConfigNode> uapi;  // interface-level passthrough keys
  std::vector<AWGPeer> peers;                          // exactly one after validate()
  // Set by the owner of a leg's configuration, never read from the section.
  std::string logLeg;     // the xray leg that owns it; empty for the transport
  uint64_t logOwner = 0;  // that leg's log owner; 0 for the transport

  // The first rule the record breaks, in the fixed order, or nil.
  Error validate() const;

  bool operator==(const AWGConfig&) const = default;
};

// The five signature packets and the four header values in key order, for
// loops over "i1".."i5" and "h1".."h4".
std::vector<std::pair<std::string_view, const std::string*>> awgSignaturePackets(const AWGConfig& c);
std::vector<std::pair<std::string_view, const std::string*>> awgHeaderValues(const AWGConfig& c);

// The map node (`$type` may be present; it is ignored) into a checked record.
Result<AWGConfig> parseAWGConfig(const configyaml::ConfigNode& node);

// The JSON text of the section: the `config` text as given when it is JSON,
// the YAML `config` text encoded as JSON, or the node's interface keys
// encoded as JSON.
Result<std::string> awgConfigToJSON(const configyaml::ConfigNode& node);

// Keys the section holds that no part of the configuration reads, sorted;
// peer keys as "peers[0].key". For a warning line only.
std::vector<std::string> awgUnknownKeys(const configyaml::ConfigNode& node);

// The fixed key tables.
std::span<const std::string_view> awgInterfaceKeys();                         // 41 keys kept from an inline map
std::span<const std::string_view> awgWrapperKeys();                           // 11 keys of the transport node
std::span<const std::string_view> awgPeerKeys();                              // 6 peer keys
std::span<const std::pair<std::string_view, std::string_view>> awgAliases();  // 15 snake_case aliases
std::span<const std::string_view> awgDeviceKeys();                            // 38 keys the typed fields own
bool isAWGDeviceKey(std::string_view key);

}  // namespace lumarin::config
