#include "engines/singbox/url_test.h"

#include <algorithm>

#include "base/async.h"
#include "base/format.h"
#include "base/url.h"
#include "engines/proto/common/http_head.h"
#include "engines/proto/tls/tls_carrier.h"

namespace lumarin::singbox {

namespace {

Task<Result<StreamConnPtr>> dialThrough(OutboundPtr out, Context ctx, HostPort dest) {
  auto c = co_await out->dial(std::move(ctx), std::move(dest));
  if (!c) co_return fail(c.error());
  co_return StreamConnPtr(std::move(*c));
}

Task<Result<uint16_t>> probe(Url u, OutboundPtr out, Context ctx) {
  Clock& clock = Runtime::get().clock();
  TimePoint start = clock.now();
  bool tls = u.scheme == "https";
  std::string portText = u.port();
  uint16_t port = tls ? 443 : 80;
  if (!portText.empty()) {
    auto hp = parseHostPort("x:" + portText);
    if (!hp) co_return fail(errorf("url test: bad port in %q", u.String()));
    port = hp->port;
  }
  HostPort dest{u.hostname(), port};
  Result<StreamConnPtr> conn = fail(Error{});
  if (tls) {
    auto endpoint = std::make_shared<const StreamEndpoint>(
        StreamEndpoint{{ConnType::Tunneled, ""}, [out, dest](Context c) { return dialThrough(out, std::move(c), dest); }});
    proto::TlsOptions t;
    t.serverName = dest.host;
    t.alpn = {"http/1.1"};
    auto carrier = proto::newTlsCarrier(endpoint, t);
    if (!carrier) co_return fail(carrier.error());
    conn = co_await (*carrier)->connect(ctx);
  } else {
    conn = co_await dialThrough(out, ctx, dest);
  }
  if (!conn) co_return fail(conn.error());
  auto c = std::move(*conn);
  std::string target = u.rawPath.empty() ? (u.path.empty() ? "/" : u.path) : u.rawPath;
  if (!u.rawQuery.empty()) target += "?" + u.rawQuery;
  std::string req = format("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n", target,
                           u.host);
  auto w = co_await c->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) {
    c->close();
    co_return fail(w.error());
  }
  auto head = co_await proto::readResponseHead(*c);
  c->close();
  if (!head) co_return fail(head.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  co_return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 65535));
}

}  // namespace

Task<Result<uint16_t>> urlTest(Context ctx, std::string url, OutboundPtr through, Duration timeout) {
  auto u = parseUrl(url);
  if (!u) co_return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") co_return fail(errorf("url test: unsupported scheme in %q", url));
  if (u->hostname().empty()) co_return fail(errorf("url test: no host in %q", url));
  auto [tctx, cancel] = withTimeout(ctx, timeout, Runtime::get().clock());
  auto op = probe(std::move(*u), std::move(through), tctx);
  auto r = co_await withContext(tctx, std::move(op));
  cancel();
  co_return r;
}

}  // namespace lumarin::singbox
