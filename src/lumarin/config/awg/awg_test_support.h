// Keys and a valid configuration shared by the AmneziaWG configuration tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/base64.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/awg/awg_config.h"

namespace lumarin::config::awgtest {

// 32 key bytes seed, seed+1, ...
inline std::string keyBytes(uint8_t seed) {
  std::string b(32, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(seed + i);
  return b;
}
inline std::string keyB64(uint8_t seed) { return base64::encode(keyBytes(seed)); }
inline std::string keyHex(uint8_t seed, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : keyBytes(seed)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A record that passes every rule: one peer by name, AmneziaWG 1.5 knobs.
inline AWGConfig validConfig() {
  AWGConfig c;
  c.privateKey = keyB64(1);
  c.address = {"10.8.0.2/32"};
  c.dns = {"10.8.0.1"};
  c.jc = 4;
  c.jmin = 40;
  c.jmax = 70;
  c.s1 = 15;
  c.s2 = 18;
  c.h1 = "1234567";
  AWGPeer p;
  p.publicKey = keyB64(2);
  p.endpoint = "awg.test:51820";
  p.allowedIps = {"0.0.0.0/0"};
  p.persistentKeepalive = "25";
  c.peers.push_back(p);
  return c;
}

inline configyaml::ConfigNode yaml(const std::string& text) {
  auto n = configyaml::ParseConfigYAML(text);
  return n ? *n : configyaml::ConfigNode();
}

}  // namespace lumarin::config::awgtest
