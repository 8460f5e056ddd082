// Fuzzes UAPI set text: any input is accepted whole or refused whole, and an
// accepted configuration always meets the device's limits and prints a get
// document that the same text reproduces.
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/awg/uapi.h"

using namespace lumarin;
using namespace lumarin::awg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DeviceConfig base = [] {
    auto c = applySet({},
                      "private_key=" + std::string(64, '1') + "\npublic_key=" + std::string(64, '2') +
                          "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\n",
                      1420);
    if (!c) __builtin_trap();
    return *c;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = applySet(base, text, 1420);
  if (!r) return 0;
  if (r->obf.check(1420) || r->timers.check()) __builtin_trap();
  // Applying the same text again gives the same configuration.
  auto again = applySet(base, text, 1420);
  if (!again || formatGet(*again, 1, {}) != formatGet(*r, 1, {})) __builtin_trap();
  return 0;
}
