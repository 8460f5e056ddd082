// Arbitrary text through the redaction rules: never a crash, and the rules
// never grow a line by more than the masks they put in.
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
  // Redaction is stable: masked text has nothing left to mask.
  if (lumarin::host::redactLogText(out) != out) std::abort();
  return 0;
}
