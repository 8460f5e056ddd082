// Fuzzes the SOCKS5 client handshake with server replies in input-chosen
// pieces: it never crashes, never takes more bytes than it was given, and
// ends in exactly one of waiting, done or failed.
#include <cstdint>
#include <vector>

#include "engines/proto/socks5/socks5_codec.h"

using namespace lumarin;
using namespace lumarin::proto::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool auth = data[0] & 1;
  size_t piece = 1 + (data[0] >> 1);
  ClientHandshake hs(auth ? "user" : "", auth ? "pass" : "", (data[0] & 0x80) ? kCmdUdpAssociate : kCmdConnect,
                     HostPort{"example.com", 443});
  auto s = hs.start();
  std::vector<uint8_t> in;
  size_t off = 1;
  while (s.kind != ClientHandshake::Step::Done && s.kind != ClientHandshake::Step::Failed) {
    size_t used = 0;
    s = hs.input(in, used);
    if (used > in.size()) __builtin_trap();
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    if (s.kind != ClientHandshake::Step::NeedMore) continue;
    if (off >= size) break;
    size_t n = std::min(piece, size - off);
    in.insert(in.end(), data + off, data + off + n);
    off += n;
  }
  if (s.kind == ClientHandshake::Step::Failed && !s.err) __builtin_trap();
  if (s.kind == ClientHandshake::Step::Done && s.bound.host.empty()) __builtin_trap();
  return 0;
}
