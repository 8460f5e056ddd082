// Server bytes of any shape into the HTTP/2 exchange: it must end in a
// response or an error, never crash, and never hold more body than allowed.
#include <cstdint>
#include <cstdlib>

#include "lumarin/http/h2_exchange.h"

using namespace lumarin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Url url = *parseUrl("https://example.test/config?x=1");
  constexpr size_t kMaxBody = 4096;
  http::Request req;
  req.url = url;
  req.method = size > 0 && (data[0] & 1) ? "POST" : "GET";
  if (req.method == "POST") req.body = "payload";
  http::H2Exchange ex(req, kMaxBody);
  (void)ex.takeOutput();
  // The first byte picks the read size, so that frames split at every point.
  size_t chunk = size > 0 ? (data[0] >> 1) + 1 : 1;
  size_t off = size > 0 ? 1 : 0;
  while (off < size && !ex.done()) {
    size_t n = std::min(chunk, size - off);
    ex.input({data + off, n});
    off += n;
    (void)ex.takeOutput();
  }
  if (!ex.done()) ex.inputEnded(eofError());
  if (!ex.done()) abort();
  auto r = ex.result();
  if (r && r->body.size() > kMaxBody) abort();
  return 0;
}
