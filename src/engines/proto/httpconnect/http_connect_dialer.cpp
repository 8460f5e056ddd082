#include "engines/proto/httpconnect/http_connect_dialer.h"

#include "base/async.h"
#include "base/base64.h"
#include "base/format.h"
#include "engines/proto/common/first_byte.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/common/http_head.h"

namespace lumarin::proto {

namespace {

Task<Result<StreamConnPtr>> connectTunnel(StreamConnPtr conn, std::shared_ptr<const HttpConnectOptions> o,
                                          std::string target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!o->username.empty() || !o->password.empty())
    req += "Proxy-Authorization: Basic " + base64::encode(o->username + ":" + o->password) + "\r\n";
  for (const auto& [k, v] : o->headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  conn->setDeadline(Runtime::get().clock().now() + o->handshakeTimeout);
  auto w = co_await conn->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return fail(w.error());
  auto head = co_await readResponseHead(*conn);
  if (!head) co_return fail(head.error());
  conn->setDeadline(std::nullopt);
  const ResponseHead& h = head->first;
  // 407 is the proxy's refusal; some proxies (tinyproxy) answer 401 instead.
  if (h.status == 407 || h.status == 401)
    co_return fail(errorf("proxy responded %d %s: %w", h.status, h.reason, authRefusedError()));
  if (h.status < 200 || h.status > 299) co_return fail(errorf("proxy responded %d %s", h.status, h.reason));
  co_return withReadPrefix(std::move(conn), std::move(head->second));
}

Task<Result<StreamConnPtr>> dialConnect(StreamEndpointPtr server, std::shared_ptr<const HttpConnectOptions> o,
                                        Context ctx, std::string address) {
  if (Error e = checkHeaders(o->headers)) co_return fail(e);
  auto target = parseHostPort(address);
  if (!target) co_return fail(errorf("invalid target address: %w", target.error()));
  if (!validHeaderValue(address) || address.find(' ') != std::string::npos)
    co_return fail(errorf("invalid target address %q", address));
  auto conn = co_await server->connect(ctx);
  if (!conn) co_return fail(conn.error());
  std::string serverAddr = (*conn)->remoteAddr().str();
  auto t = co_await withContext(ctx, connectTunnel(std::move(*conn), o, target->str()));
  if (!t) co_return fail(errorf("http connect %s->%s: %w", serverAddr, target->str(), t.error()));
  co_return withFirstByteTrace(std::move(*t), ctx);
}

}  // namespace

StreamDialerPtr newHttpConnectStreamDialer(StreamEndpointPtr server, HttpConnectOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  auto o = std::make_shared<const HttpConnectOptions>(std::move(opts));
  return std::make_shared<const StreamDialer>(StreamDialer{
      info, [server, o](Context ctx, std::string address) { return dialConnect(server, o, std::move(ctx), std::move(address)); }});
}

}  // namespace lumarin::proto
