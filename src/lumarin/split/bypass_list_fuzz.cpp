// Bypass lists of any bytes: the reader never fails, every accepted IPv4
// entry matches itself, and the packet classifier takes any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumarin/split/split_tunnel.h"

using namespace lumarin::split;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BypassSet set = parseBypassList(text);
  if (set.count < set.exact.size()) __builtin_trap();
  for (uint32_t a : set.exact)
    if (!set.matches(a)) __builtin_trap();
  for (const auto& [bits, nets] : set.prefixes) {
    if (bits < 0 || bits > 31) __builtin_trap();
    for (uint32_t n : nets)
      if (!set.matches(n) || !set.matches(n | (bits == 0 ? ~0u : ~0u >> bits))) __builtin_trap();
  }
  SetSplitTunnelBypass(text);
  classifyDirectPacket({data, size}, (size & 1) != 0);
  if (size >= 20) classifyDirectPacket({data, 20}, true);
  return 0;
}
