// Fuzzes the VMess body decoder for every security, stream and datagram
// reads: raw bytes as a server's body, and a valid body built from the input
// then damaged by input-chosen edits. Plaintext comes out only as a prefix
// of what was sealed for the authenticated securities, an undamaged body
// decodes exactly, and the decoder always makes room or hands bytes out.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engines/proto/vmess/body_codec.h"

using namespace lumarin::proto::vmess;

namespace {
const Key16 kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const Key16 kIv = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 121, 98, 219};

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
  static const Security kSecurities[] = {Security::Aes128Gcm, Security::Chacha20Poly1305, Security::None,
                                         Security::Zero};
  BodyFormat f = bodyFormatFor(kSecurities[data[0] % 4]);
  bool structured = data[0] & 4;
  bool packets = data[0] & 8;
  uint8_t readSeed = data[1];
  Reader in{data + 2, size - 2};

  std::vector<uint8_t> wire, sealed;
  std::vector<size_t> boundaries;  // plaintext size after each sealed write
  bool damaged = false, ended = false;
  if (!structured) {
    wire.assign(in.p, in.p + in.n);
    damaged = true;
  } else {
    BodyEncoder enc(f, kKey, kIv);
    while (in.n > 0 && !ended) {
      uint8_t op = in.byte();
      size_t len = in.byte() | (static_cast<size_t>(in.byte() & 0x3F) << 8);
      switch (op % 5) {
        case 0:
        case 4: {  // seal len bytes (one datagram, or a stream write)
          if (packets && len == 0) len = 1;
          std::vector<uint8_t> plain(len);
          for (auto& b : plain) b = in.byte();
          size_t at = wire.size();
          wire.resize(at + enc.maxSealedSize(len) + kMaxEndChunkSize);
          wire.resize(at + (packets ? enc.sealPacket(plain, std::span(wire).subspan(at))
                                    : enc.seal(plain, std::span(wire).subspan(at))));
          sealed.insert(sealed.end(), plain.begin(), plain.end());
          boundaries.push_back(sealed.size());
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
        case 3: {  // end the body
          size_t at = wire.size();
          wire.resize(at + kMaxEndChunkSize);
          wire.resize(at + enc.sealEnd(std::span(wire).subspan(at)));
          ended = true;
          break;
        }
      }
    }
  }

  BodyDecoder dec(f, kKey, kIv);
  std::vector<uint8_t> out, buf(70000);
  size_t off = 0, step = 0;
  lumarin::Error err;
  bool sawEnd = false;
  for (;;) {
    size_t want = 1 + ((readSeed + step * 977) % (step % 3 == 0 ? 20 : buf.size()));
    ++step;
    auto r = dec.read(std::span(buf).first(packets ? buf.size() : want), packets);
    if (r.err) {
      err = r.err;
      break;
    }
    if (r.end) {
      sawEnd = true;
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
    size_t took = dec.feed(std::span(wire).subspan(off, piece));
    if (took == 0) __builtin_trap();  // the decoder must always make room
    off += took;
  }
  if (structured) {
    bool authenticated = f.authenticated();
    if (authenticated && (out.size() > sealed.size() || !std::equal(out.begin(), out.end(), sealed.begin())))
      __builtin_trap();
    if (!damaged) {
      if (out != sealed) __builtin_trap();
      if (f.chunked()) {
        if (sawEnd != ended || (ended && err)) __builtin_trap();
      } else if (err) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
