// Fuzzes what a VLESS client reads from a server: the response header, then
// (for UDP) length-framed datagrams, fed in input-chosen pieces. The header
// decoder consumes no more than it is given; datagrams come out whole and
// within bounds, and the decoder always makes room or hands one out.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engines/proto/vless/vless_codec.h"

using namespace lumarin::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);

  VlessResponseDecoder hdr;
  while (!in.empty() && !hdr.done()) {
    auto part = in.first(std::min(piece, in.size()));
    auto used = hdr.consume(part);
    if (!used) return 0;
    if (*used > part.size()) __builtin_trap();
    if (!hdr.done() && *used != part.size()) __builtin_trap();
    in = in.subspan(*used);
  }

  VlessDatagramDecoder dec;
  size_t total = 0;
  for (;;) {
    if (auto d = dec.next()) {
      if (d->size() > kMaxVlessDatagram) __builtin_trap();
      total += d->size() + 2;
      continue;
    }
    if (in.empty()) break;
    size_t took = dec.feed(in.first(std::min(piece * 97, in.size())));
    if (took == 0) __builtin_trap();
    in = in.subspan(took);
  }
  if (total > size) __builtin_trap();
  return 0;
}
