// Fuzzes the stream decoder two ways: raw bytes as a server stream, and a
// valid stream built from the input then damaged by input-chosen edits. In
// both, plaintext comes out only as a prefix of what was sealed, and an
// undamaged stream decodes exactly.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engines/proto/shadowsocks/stream_codec.h"

using namespace lumarin;
using namespace lumarin::ss;

namespace {

const Key& keyFor(uint8_t sel) {
  static const Key keys[] = {*newShadowsocksKey("AES-128-GCM", "fuzz"), *newShadowsocksKey("AES-192-GCM", "fuzz"),
                             *newShadowsocksKey("AES-256-GCM", "fuzz"),
                             *newShadowsocksKey("CHACHA20-IETF-POLY1305", "fuzz")};
  return keys[sel % 4];
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Key& key = keyFor(data[0]);
  bool structured = data[1] & 1;
  uint8_t readSeed = data[2];
  Reader in{data + 3, size - 3};

  std::vector<uint8_t> wire, sealed;
  bool damaged = false;
  if (!structured) {
    wire.assign(in.p, in.p + in.n);
    damaged = true;
  } else {
    std::vector<uint8_t> salt(key.saltSize(), 0x11);
    StreamEncoder enc(key, salt);
    while (in.n > 0) {
      uint8_t op = in.byte();
      size_t len = in.byte() | (static_cast<size_t>(in.byte() & 0x7F) << 8);
      switch (op % 4) {
        case 0: {  // seal up to len bytes of the input (or a long run)
          std::vector<uint8_t> plain(len);
          for (auto& b : plain) b = in.byte();
          size_t at = wire.size();
          wire.resize(at + enc.sealedSize(plain.size()));
          enc.seal(plain, std::span<uint8_t>(wire).subspan(at));
          sealed.insert(sealed.end(), plain.begin(), plain.end());
          break;
        }
        case 1:  // raw bytes
          for (size_t i = 0; i < (len & 0xFF); ++i) wire.push_back(in.byte());
          damaged = true;
          break;
        case 2:  // flip a bit
          if (!wire.empty()) {
            wire[len % wire.size()] ^= static_cast<uint8_t>(1u << (op >> 5));
            damaged = true;
          }
          break;
        case 3:  // cut
          if (!wire.empty() && len > 0) {
            wire.resize(wire.size() - std::min(wire.size(), len % 64 + 1));
            damaged = true;
          }
          break;
      }
    }
  }

  StreamDecoder dec(key, readSeed * 64);
  std::vector<uint8_t> out, buf(40000);
  size_t off = 0, step = 0;
  Error err;
  for (;;) {
    size_t want = 1 + ((readSeed + step * 977) % (step % 3 == 0 ? 20 : buf.size()));
    ++step;
    auto r = dec.read(std::span<uint8_t>(buf).first(want));
    if (r.err) {
      err = r.err;
      break;
    }
    if (r.n > 0) {
      out.insert(out.end(), buf.begin(), buf.begin() + r.n);
      continue;
    }
    if (off == wire.size()) {
      err = dec.finish();
      break;
    }
    size_t piece = std::min(wire.size() - off, 1 + (step * 131 + readSeed) % 20000);
    size_t took = dec.feed(std::span<const uint8_t>(wire).subspan(off, piece));
    if (took == 0) __builtin_trap();  // the decoder must always make room
    off += took;
  }
  if (structured) {
    // std::equal, not memcmp: empty vectors may hold null pointers.
    if (out.size() > sealed.size() || !std::equal(out.begin(), out.end(), sealed.begin())) __builtin_trap();
    if (!damaged && (err || out.size() != sealed.size())) __builtin_trap();
  }
  return 0;
}
