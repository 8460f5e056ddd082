// Fuzzes the uplink walk with arbitrary configuration text: the summary must
// always be the three lists, with at most 64 uplinks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumarin/config/supervise/uplink_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out = lumarin::config::UplinkEndpoints(text);
  auto v = lumarin::config::decodeJSONValue(out);
  if (!v || !v->is_object() || v->size() != 3 || !(*v)["uplinks"].is_array() || (*v)["uplinks"].size() > 64 ||
      !(*v)["port53"].is_array() || !(*v)["names53"].is_array())
    __builtin_trap();
  return 0;
}
