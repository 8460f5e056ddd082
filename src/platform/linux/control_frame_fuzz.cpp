// Control socket byte streams of any shape, fed in chunks of any size, into
// both decoders: frames come out whole or an error stops the stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/control_socket.h"

using lumarin::platform::linuxos::FrameDecoder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FrameDecoder dec(data[0] & 1 ? FrameDecoder::Kind::reply : FrameDecoder::Kind::request);
  size_t chunk = 1 + data[1] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  while (!rest.empty()) {
    size_t n = std::min(chunk, rest.size());
    dec.feed(rest.substr(0, n));
    rest.remove_prefix(n);
    for (;;) {
      auto f = dec.next();
      if (!f) return 0;
      if (!*f) break;
      if (!(*f)->present && !(*f)->body.empty()) __builtin_trap();
    }
  }
  return 0;
}
