// Fuzz target: the binary property-list decoder and the last-error record
// reader on arbitrary bytes. Whatever decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/binary_plist.h"
#include "host/last_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto v = lumarin::host::decodeBinaryPlist(bytes);
  if (v) {
    // Decoded texts are valid UTF-8, so the encoder cannot refuse them.
    auto again = lumarin::host::encodeBinaryPlist(*v);
    if (!again) __builtin_trap();
    if (!lumarin::host::decodeBinaryPlist(*again)) __builtin_trap();
  }
  auto record = lumarin::host::decodeLastErrorIPCData(bytes);
  if (record) {
    auto enc = lumarin::host::encodeLastErrorIPCData(*record);
    if (!enc) __builtin_trap();
    auto back = lumarin::host::decodeLastErrorIPCData(*enc);
    if (!back || *back != *record) __builtin_trap();
  }
  return 0;
}
