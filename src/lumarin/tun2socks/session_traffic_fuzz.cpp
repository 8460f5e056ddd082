// Fuzz target: the session traffic file's text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumarin/tun2socks/session_traffic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = lumarin::tun2socks::parseTrafficFileText(text);
  // A parsed pair prints back to a text that parses to the same pair.
  if (r) {
    auto again = lumarin::tun2socks::parseTrafficFileText(lumarin::tun2socks::trafficFileText(r->first, r->second));
    if (!again || *again != *r) std::abort();
  }
  return 0;
}
