// The profile file is outside input: any bytes must give a profile or an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = lumarin::tunnelapp::parseTunnelProfile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p && p.error().text().empty()) __builtin_trap();
  return 0;
}
