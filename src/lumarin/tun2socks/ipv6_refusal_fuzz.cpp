// Fuzz target: IPv6 packets from the device into the refusal.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumarin/tun2socks/ipv6_refusal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = lumarin::tun2socks::refuseIPv6(std::span<const uint8_t>(data, size));
  // Replies fit the IPv6 minimum MTU and are never made from nothing.
  if (r.reply.size() > 1280) std::abort();
  if (!r.reply.empty() && size < 40) std::abort();
  if (r.note.empty()) std::abort();
  return 0;
}
