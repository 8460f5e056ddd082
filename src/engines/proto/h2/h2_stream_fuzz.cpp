// Fuzzes the HTTP/2 stream core with server bytes in input-chosen pieces,
// reading the body as it comes: no crash, no more body than was received,
// and the unread body never beyond one window.
#include <cstdint>
#include <vector>

#include "engines/proto/h2/h2_stream.h"

using namespace lumarin;
using namespace lumarin::proto::h2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0];
  bool read = data[1] & 1;
  H2Stream s({"PUT", "fuzz.test", "/", {}});
  std::vector<uint8_t> out, buf(4096);
  uint8_t one = 'x';
  s.queueData({&one, 1});
  size_t body = 0, fed = 0;
  for (size_t off = 2; off < size; off += piece) {
    size_t n = std::min(piece, size - off);
    s.input({data + off, n});
    fed += n;
    out.clear();
    s.takeOutput(out);
    if (s.buffered() > kStreamWindow) __builtin_trap();
    if (read) body += s.readData(buf);
    if (body + s.buffered() > fed) __builtin_trap();
  }
  s.inputEnded(eofError());
  if (!s.finished() && !s.error()) __builtin_trap();
  return 0;
}
