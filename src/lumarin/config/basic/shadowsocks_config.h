// Shadowsocks configuration: the map forms (current and legacy) and the
// SIP002 and legacy URLs, turned into one ShadowsocksConfig.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configyaml/map_to_any.h"

namespace lumarin::config {

using configyaml::ConfigNode;

struct ShadowsocksConfig {
  ConfigNode endpoint;
  std::string cipher;
  std::string secret;
  std::optional<std::string> prefix;
};

struct LegacyShadowsocksConfig {
  std::string server;
  uint16_t server_port = 0;
  std::string method;
  std::string password;
  std::optional<std::string> prefix;
};

// A text node (a URL) or a map node into a ShadowsocksConfig.
Result<ShadowsocksConfig> parseShadowsocksConfig(const ConfigNode& node);
Result<ShadowsocksConfig> parseShadowsocksURL(std::string_view text);

// The prefix as bytes: each character must be a code point 0..255.
Result<std::vector<uint8_t>> parseShadowsocksPrefix(std::string_view prefix);

}  // namespace lumarin::config

namespace lumarin::configyaml {
template <>
struct RecordTraits<config::ShadowsocksConfig> {
  static constexpr const char* goType = "config.ShadowsocksConfig";
  static constexpr auto fields() {
    using C = config::ShadowsocksConfig;
    return std::make_tuple(field("endpoint", &C::endpoint), field("cipher", &C::cipher), field("secret", &C::secret),
                           field("prefix", &C::prefix));
  }
};
template <>
struct RecordTraits<config::LegacyShadowsocksConfig> {
  static constexpr const char* goType = "config.LegacyShadowsocksConfig";
  static constexpr auto fields() {
    using C = config::LegacyShadowsocksConfig;
    return std::make_tuple(field("server", &C::server), field("server_port", &C::server_port),
                           field("method", &C::method), field("password", &C::password), field("prefix", &C::prefix));
  }
};
}  // namespace lumarin::configyaml
