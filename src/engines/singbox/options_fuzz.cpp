// Fuzzes the options loader and the gate over whatever it loads: garbage
// must give an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/singbox/options_gate.h"
#include "engines/singbox/options_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto o = lumarin::singbox::parseOptions(text);
  if (o) {
    lumarin::singbox::applyOptionHooks(*o, lumarin::singbox::typedOptionGate());
    (void)lumarin::singbox::checkReferences(*o);
  } else {
    (void)o.error().text();
  }
  return 0;
}
