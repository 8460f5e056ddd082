// Fuzzes the YAML reader and the strict record decoder with arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configyaml/map_to_any.h"
#include "configyaml/type_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumarin::configyaml;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto n = ParseConfigYAML(text);
  if (!n) return 0;
  (void)n->goValueText();
  (void)toJSON(*n);
  if (n->isMap()) {
    FirstSupportedConfig cfg;
    (void)MapToAny(*n, cfg);
  }
  return 0;
}
