// Fuzzes the Shadowsocks URL and map parsers with arbitrary configuration text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configyaml/yaml_reader.h"
#include "lumarin/config/basic/shadowsocks_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lumarin::config::parseShadowsocksURL(text);
  if (auto n = lumarin::configyaml::ParseConfigYAML(text)) (void)lumarin::config::parseShadowsocksConfig(*n);
  return 0;
}
