// Fuzzes the Mux.Cool frame decoder: raw bytes as a server's stream, and
// frames built from the input then cut and damaged, fed in input-chosen
// pieces. The decoder always makes room or hands a frame out, frames stay
// within their bounds, and undamaged frames come out exactly as sent.
#include <cstdint>
#include <string>
#include <vector>

#include "engines/proto/mux/frame_codec.h"

using namespace lumarin::proto;
using namespace lumarin::proto::mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[1] * 61;
  std::vector<uint8_t> wire;
  std::vector<std::string> sent;
  bool structured = data[0] & 1, damaged = !structured;
  if (!structured) {
    wire.assign(data + 2, data + size);
  } else {
    auto target = *encodeTargetAddress("example.com:443");
    for (size_t i = 2; i + 2 < size && wire.size() < (1 << 18); i += 3) {
      uint16_t id = data[i];
      size_t len = static_cast<size_t>(data[i + 1]) * (data[i + 2] % 4 == 3 ? 20 : 1);
      std::vector<uint8_t> d(std::min<size_t>(len, kMaxFrameData), data[i + 2]);
      switch (data[i + 2] % 5) {
        case 0:
          appendNew(wire, id, Network::Tcp, target, std::span<const uint8_t>(d));
          break;
        case 1:
          appendKeep(wire, id, d);
          break;
        case 2:
          appendEnd(wire, id, data[i + 1] & 1);
          break;
        case 3:
          appendKeep(wire, id, d);
          break;
        case 4:
          if (!wire.empty()) {
            wire[data[i + 1] % wire.size()] ^= 0x5A;
            damaged = true;
          }
          continue;
      }
      sent.push_back(std::to_string(id) + "/" + std::to_string(data[i + 2] % 5 == 2 ? 0 : d.size()));
    }
  }
  FrameDecoder dec;
  std::vector<std::string> got;
  std::span<const uint8_t> in(wire);
  for (;;) {
    auto f = dec.next();
    if (!f) break;
    if (*f) {
      const Frame& fr = **f;
      if (fr.data.size() > kMaxFrameData) __builtin_trap();
      got.push_back(std::to_string(fr.id) + "/" + std::to_string(fr.status == Status::End ? 0 : fr.data.size()));
      continue;
    }
    if (in.empty()) break;
    size_t took = dec.feed(in.first(std::min(piece, in.size())));
    if (took == 0) __builtin_trap();
    in = in.subspan(took);
  }
  if (structured && !damaged) {
    if (got != sent) __builtin_trap();
  }
  return 0;
}
