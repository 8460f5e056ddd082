// Arbitrary text through the redaction rules, and their output through them
// again: never a crash, and a line never grows by more than its masks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/redacting_formatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = lumarin::host::redactLogText(in);
  // Every mask replaces a non-empty value with at most its own head and tail
  // plus "…" (3 bytes) and a possible U+FFFD (3 bytes) on each cut; invalid
  // input bytes each become U+FFFD (3 bytes).
  if (out.size() > size * 3 + 16 && out.size() > size * 9) std::abort();
  // Masked text goes through again when a line is logged twice (an inner
  // message quoted in an outer one); it may mask more, never crash.
  (void)lumarin::host::redactLogText(out);
  return 0;
}
