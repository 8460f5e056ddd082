#include "engines/xray/http_probe.h"

#include "base/async.h"
#include "base/format.h"
#include "base/url.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/xray/carrier.h"
#include "engines/xray/context_slots.h"
#include "engines/xray/dispatcher.h"
#include "engines/xray/link_conn.h"

namespace lumarin::xray {

Task<Error> httpGetStatus(StreamConn& conn, std::string host, std::string pathAndQuery) {
  std::string req = format("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: curl/8\r\nConnection: close\r\n\r\n", pathAndQuery, host);
  auto w = co_await conn.write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return w.error();
  std::string line;
  uint8_t buf[512];
  while (line.find('\n') == std::string::npos && line.size() < 512) {
    auto r = co_await conn.read(std::span<uint8_t>(buf, 512 - line.size()));
    if (!r) {
      if (is(r.error(), eofError()))
        co_return line.empty() ? Error::make("the connection was closed before any reply")
                               : errorf("unexpected reply to the probe (%d bytes, no HTTP status line)", line.size());
      co_return r.error();
    }
    line.append(reinterpret_cast<const char*>(buf), *r);
  }
  line = line.substr(0, line.find('\n'));
  if (line.size() > 11 && line.starts_with("HTTP/")) co_return Error{};
  co_return errorf("unexpected reply to the probe (%d bytes, no HTTP status line)", line.size());
}

namespace {

Task<Result<StreamConnPtr>> handOut(std::shared_ptr<StreamConnPtr> conn) {
  if (!*conn) co_return fail(Error::make("xray: the probe's connection was used already"));
  co_return std::move(*conn);
}

// TLS to host over an established stream (a link to the outbound).
Task<Result<StreamConnPtr>> overTls(StreamConnPtr conn, std::string host, Context ctx) {
  auto held = std::make_shared<StreamConnPtr>(std::move(conn));
  auto inner = std::make_shared<const StreamEndpoint>(StreamEndpoint{{}, [held](Context) { return handOut(held); }});
  proto::TlsOptions o;
  o.serverName = host;
  auto tls = proto::newTlsCarrier(inner, o);
  if (!tls) co_return fail(tls.error());
  co_return co_await (*tls)->connect(std::move(ctx));
}

Task<Result<Duration>> probeThrough(std::weak_ptr<Dispatcher> weak, Context ctx, std::string tag, std::string url,
                                    Duration timeout) {
  auto u = parseUrl(url);
  if (!u) co_return fail(u.error());
  bool https = u->scheme == "https";
  if (!https && u->scheme != "http") co_return fail(notSupported(u->scheme + " probe"));
  std::string port = u->port().empty() ? (https ? "443" : "80") : u->port();
  auto hp = parseHostPort(joinHostPort(u->hostname(), port));
  if (!hp) co_return fail(hp.error());
  std::string target = u->rawPath.empty() ? (u->path.empty() ? "/" : u->path) : u->rawPath;
  if (!u->rawQuery.empty()) target += "?" + u->rawQuery;

  auto d = weak.lock();
  if (!d) co_return fail(Error::make("xray: the instance is closed"));
  auto [pctx, cancel] = withTimeout(ctx.withValue(kForcedOutboundTag, tag).withValue(kLivenessProbe, true), timeout,
                                    Runtime::get().clock());
  TimePoint start = Runtime::get().clock().now();
  auto disp = d->dispatch(pctx, {Network::Tcp, *hp});
  d.reset();
  if (!disp) {
    cancel();
    co_return fail(disp.error());
  }
  StreamConnPtr conn = newLinkConn(std::move(disp->link), *hp);
  if (https) {
    auto tls = co_await overTls(std::move(conn), u->hostname(), pctx);
    if (!tls) {
      cancel();
      co_return fail(tls.error());
    }
    conn = std::move(*tls);
  }
  Error e = co_await withContext(pctx, httpGetStatus(*conn, u->host, target));
  Duration took = Runtime::get().clock().now() - start;
  conn->close();
  cancel();
  if (e) co_return fail(e);
  co_return took;
}

}  // namespace

ProbeFn newHttpProber(std::weak_ptr<Dispatcher> d) {
  return [d](Context ctx, std::string tag, std::string url, Duration timeout) {
    return probeThrough(d, std::move(ctx), std::move(tag), std::move(url), timeout);
  };
}

}  // namespace lumarin::xray
