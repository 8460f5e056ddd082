#include "lumarin/config/reconnect/doh_resolve.h"

#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "base/async.h"
#include "base/base64.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/runtime.h"
#include "base/url.h"
#include "engines/awg/netstack/dns_message.h"
#include "lumarin/http/http.h"

namespace lumarin {

namespace {

namespace dns = awg::netstack::dns;

struct DoHSettings {
  std::mutex mu;
  std::vector<DoHResolver> resolvers = defaultPreTunnelDoHResolvers();
};

DoHSettings& settings() { return Runtime::get().service<DoHSettings>(); }

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// The connection of one exchange: always to the resolver's IP, whatever
// address the HTTP layer asks for. A named struct, not a capturing
// coroutine lambda (see base/net.h).
struct ResolverDial {
  std::string address;
  config::StreamDialFn dial;
  Task<Result<StreamConnPtr>> operator()(Context ctx, std::string) const {
    auto [dctx, cancel] = withTimeout(ctx, kDoHDialTimeout, Runtime::get().clock());
    // Two plain branches: a conditional operator around co_await is
    // miscompiled by g++ 12 (its temporaries are destroyed twice).
    Result<StreamConnPtr> c = fail(canceledError());
    if (dial)
      c = co_await dial(dctx, address);
    else
      c = co_await dialTcp(dctx, address);
    cancel();
    co_return c;
  }
};

}  // namespace

std::vector<DoHResolver> defaultPreTunnelDoHResolvers() {
  return {{"77.88.8.8", "common.dot.dns.yandex.net"},
          {"94.140.14.14", "dns.adguard-dns.com"},
          {"1.1.1.1", "cloudflare-dns.com"},
          {"8.8.8.8", "dns.google"}};
}

void setPreTunnelDoHResolvers(std::vector<DoHResolver> resolvers) {
  DoHSettings& s = settings();
  std::lock_guard lk(s.mu);
  s.resolvers = std::move(resolvers);
}

std::vector<DoHResolver> preTunnelDoHResolvers() {
  DoHSettings& s = settings();
  std::lock_guard lk(s.mu);
  return s.resolvers;
}

Task<Result<std::string>> dohLookupAVia(Context ctx, DoHResolver resolver, std::string name,
                                        config::StreamDialFn dial) {
  std::string fqdn = name.ends_with('.') ? name : name + ".";
  auto query = dns::buildQuery(fqdn, dns::QType::A, 0);
  if (!query) co_return fail(query.error());
  std::string q(query->begin(), query->end());
  auto url = parseUrl("https://" + resolver.hostName + "/dns-query?dns=" + base64::encode(q, base64::Encoding::RawURL));
  if (!url) co_return fail(url.error());

  http::TransportOptions topts;
  topts.dial = ResolverDial{joinHostPort(resolver.ip, "443"), std::move(dial)};
  topts.maxBodyBytes = kDoHAMaxBody;
  http::ClientOptions copts;
  copts.transport = http::newTransport(std::move(topts));
  copts.timeout = kDoHExchangeTimeout;
  http::Client client(std::move(copts));
  http::Request req;
  req.url = *url;
  req.header.add("Accept", "application/dns-message");
  req.close = true;
  auto resp = co_await client.send(ctx, std::move(req));
  if (!resp) co_return fail(resp.error());
  if (resp->statusCode != 200) co_return fail(errorf("doh %s: status %d", resolver.ip, resp->statusCode));
  if (resp->bodyError) co_return fail(resp->bodyError);
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(resp->body.data()), resp->body.size());
  auto answer = dns::parseAnswer(body, fqdn, dns::QType::A, 0);
  if (!answer) co_return fail(answer.error());
  if (answer->addresses.empty()) co_return fail(errorf("doh %s: no A record for %s", resolver.ip, name));
  co_return answer->addresses.front();
}

Task<std::string> resolveServerDomainIfNeeded(Context ctx, std::string host, config::StreamDialFn dial,
                                              std::vector<DoHResolver> resolvers) {
  if (isIPLiteral(host)) co_return host;
  for (const DoHResolver& r : resolvers) {
    if (ctx.done()) break;
    auto a = co_await dohLookupAVia(ctx, r, host, dial);
    if (a) co_return *a;
  }
  co_return std::string();
}

}  // namespace lumarin
