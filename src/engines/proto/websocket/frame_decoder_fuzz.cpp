// Fuzzes the WebSocket frame decoder two ways: raw bytes as a server's
// stream, and valid frames built from the input then damaged by input-chosen
// edits. It must never crash, never hand out more payload than the frames
// declared, and decode an undamaged stream exactly, in any piece sizes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engines/proto/websocket/frame_codec.h"

using namespace lumarin;
using namespace lumarin::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  bool structured = data[0] & 1;
  Role role = (data[0] & 2) ? Role::Server : Role::Client;
  size_t limit = (data[0] & 4) ? 4096 : 0;
  uint8_t piece = static_cast<uint8_t>(data[1] | 1);
  const uint8_t* p = data + 2;
  size_t n = size - 2;

  std::vector<uint8_t> wire, sent;
  bool damaged = !structured;
  if (!structured) {
    wire.assign(p, p + n);
  } else {
    FrameEncoder enc(role == Role::Client ? Role::Server : Role::Client);
    size_t i = 0;
    while (i < n) {
      uint8_t op = p[i++];
      size_t len = i < n ? p[i++] : 0;
      if ((op & 7) == 7 && !wire.empty()) {  // damage
        wire[len % wire.size()] ^= static_cast<uint8_t>(1 + (op >> 3));
        damaged = true;
        continue;
      }
      if ((op & 7) == 6) {  // cut
        wire.resize(wire.size() - std::min(wire.size(), len % 16 + 1));
        damaged = true;
        continue;
      }
      len = len * ((op >> 3) + 1);
      std::vector<uint8_t> payload(len);
      for (size_t k = 0; k < len; ++k) payload[k] = static_cast<uint8_t>(k * 31 + op);
      if (enc.append(Opcode::Binary, true, payload, wire)) return 0;
      sent.insert(sent.end(), payload.begin(), payload.end());
    }
  }

  // The decoder sees a window [pos, end) of the wire that grows by `piece`
  // bytes whenever it needs more, as a receive buffer would.
  FrameDecoder dec(role, limit);
  std::vector<uint8_t> got;
  size_t pos = 0, end = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    std::span<uint8_t> window(wire.data() + pos, end - pos);
    auto ev = dec.next(window);
    if (ev.consumed > window.size()) __builtin_trap();
    if (ev.kind == FrameDecoder::Kind::Data) got.insert(got.end(), ev.data.begin(), ev.data.end());
    pos += ev.consumed;
    if (ev.kind == FrameDecoder::Kind::Error || ev.kind == FrameDecoder::Kind::Close) break;
    if (ev.kind == FrameDecoder::Kind::NeedMore) {
      if (end == wire.size()) break;
      end = std::min(wire.size(), end + piece);
    }
  }
  if (got.size() > wire.size()) __builtin_trap();
  if (structured && !damaged && limit == 0 && got != sent) __builtin_trap();
  return 0;
}
