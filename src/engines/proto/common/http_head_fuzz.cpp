// Fuzzes the response head reader with input-chosen pieces: no crash, a
// limit that holds, and leftover bytes that come from the input's tail.
#include <cstdint>
#include <cstring>

#include "engines/proto/common/http_head.h"

using namespace lumarin::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0];
  ResponseHeadReader r(4096);
  auto st = ResponseHeadReader::State::NeedMore;
  size_t off = 1;
  while (st == ResponseHeadReader::State::NeedMore && off < size) {
    size_t n = std::min(piece, size - off);
    st = r.feed({data + off, n});
    off += n;
  }
  if (st == ResponseHeadReader::State::Done) {
    auto rest = r.takeLeftover();
    if (rest.size() > size - 1) __builtin_trap();
    if (!rest.empty() && std::memcmp(rest.data(), data + off - rest.size(), rest.size()) != 0) __builtin_trap();
    if (r.head().status < 100 || r.head().status > 999) __builtin_trap();
  }
  if (st == ResponseHeadReader::State::Failed && !r.error()) __builtin_trap();
  return 0;
}
