// Fuzzes the Trojan UDP packet decoder with a server stream in input-chosen
// pieces: no crash, payloads within what arrived, bounded buffering, and a
// failure that stays.
#include <cstdint>

#include "engines/proto/trojan/trojan_codec.h"

using namespace lumarin::proto::trojan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0];
  PacketDecoder dec;
  size_t total = 0, fed = 0;
  for (size_t off = 1; off < size; off += piece) {
    size_t n = std::min(piece, size - off);
    dec.feed({data + off, n});
    fed += n;
    PacketDecoder::Packet p;
    for (;;) {
      auto st = dec.next(p);
      if (st == PacketDecoder::State::Packet) {
        total += p.payload.size();
        if (p.payload.size() > kMaxPayload) __builtin_trap();
        continue;
      }
      if (st == PacketDecoder::State::Failed && dec.next(p) != PacketDecoder::State::Failed) __builtin_trap();
      break;
    }
    if (total > fed) __builtin_trap();
    // A partial packet at most: address, length, CRLF and its payload.
    if (dec.buffered() > 1 + 1 + 255 + 2 + 2 + 2 + kMaxPayload + piece) __builtin_trap();
  }
  return 0;
}
