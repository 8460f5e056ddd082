#include "engines/proto/httpupgrade/http_upgrade_carrier.h"

#include <algorithm>

#include "base/async.h"
#include "base/format.h"
#include "engines/proto/common/http_head.h"

namespace lumarin::proto {

namespace {

bool isHostField(std::string_view k) {
  static constexpr std::string_view kHost = "host";
  return k.size() == 4 && std::equal(k.begin(), k.end(), kHost.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

Task<Result<StreamConnPtr>> upgrade(StreamConnPtr conn, std::shared_ptr<const HttpUpgradeOptions> o) {
  std::string host = o->host;
  for (const auto& [k, v] : o->headers)
    if (host.empty() && isHostField(k)) host = v;
  if (host.empty()) host = conn->remoteAddr().str();
  std::string req = "GET " + o->path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  for (const auto& [k, v] : o->headers)
    if (!isHostField(k)) req += k + ": " + v + "\r\n";
  req += "\r\n";
  conn->setDeadline(Runtime::get().clock().now() + o->handshakeTimeout);
  auto w = co_await conn->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return fail(errorf("httpupgrade: %w", w.error()));
  auto head = co_await readResponseHead(*conn);
  if (!head) co_return fail(errorf("httpupgrade: %w", head.error()));
  conn->setDeadline(std::nullopt);
  const ResponseHead& h = head->first;
  if (h.status != 101) co_return fail(errorf("httpupgrade: unexpected status %d %s", h.status, h.reason));
  if (!h.fieldHasToken("Upgrade", "websocket") || !h.fieldHasToken("Connection", "upgrade"))
    co_return fail(Error::make("httpupgrade: the server did not upgrade the connection"));
  co_return withReadPrefix(std::move(conn), std::move(head->second));
}

Task<Result<StreamConnPtr>> connectUpgrade(StreamEndpointPtr inner, std::shared_ptr<const HttpUpgradeOptions> o,
                                           Context ctx) {
  auto raw = co_await inner->connect(ctx);
  if (!raw) co_return fail(raw.error());
  co_return co_await withContext(ctx, upgrade(std::move(*raw), std::move(o)));
}

}  // namespace

Result<StreamEndpointPtr> newHttpUpgradeCarrier(StreamEndpointPtr inner, HttpUpgradeOptions opts) {
  if (opts.path.empty()) opts.path = "/";
  if (!validRequestTarget(opts.path)) return fail(errorf("httpupgrade: invalid path %q", opts.path));
  if (Error e = checkHeaders(opts.headers)) return fail(e);
  if (!validHeaderValue(opts.host) || opts.host.find(' ') != std::string::npos)
    return fail(errorf("httpupgrade: invalid host %q", opts.host));
  auto shared = std::make_shared<const HttpUpgradeOptions>(std::move(opts));
  return std::make_shared<const StreamEndpoint>(StreamEndpoint{
      inner->info, [inner, shared](Context ctx) { return connectUpgrade(inner, shared, std::move(ctx)); }});
}

}  // namespace lumarin::proto
