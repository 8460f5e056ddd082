// Fuzzes ParseTunnelConfig with arbitrary configuration text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumarin/methods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = lumarin::parseTunnelConfig(text);
  (void)r;
  return 0;
}
