/*
 * Resolves host names for the engine. Resolver::lookup returns IP literals directly, else runs
 * lookupImpl under an overall timeout; lookupImpl picks server and strategy, asks UDP servers A
 * and AAAA through lookupOne, which uses a shared TTL cache or askUdp, and sends any other server
 * type to the system resolver. The State behind a shared_ptr keeps options, cache and warnings
 * alive for lookups in flight, with mu guarding the maps.
 */
#include "engines/singbox/dns_resolver.h"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "engines/proto/stack/bound_packet.h"
#include "engines/singbox/outbound.h"

namespace lumarin::singbox {

namespace {

constexpr size_t kCacheLimit = 1024;

struct CacheEntry {
  std::vector<std::string> addresses;
  TimePoint expires;
};

bool isV6(const std::string& a) { return a.find(':') != std::string::npos; }

}  // namespace

struct Resolver::State {
  DnsOptions dns;
  std::string defaultServer;
  std::shared_ptr<EngineLog> log;
  OutboundLookup outbounds;
  std::mutex mu;
  std::map<std::pair<std::string, QueryType>, CacheEntry> cache;
  std::map<std::string, bool> warned;  // server tags already said to be stood in for

  const DnsServerOptions* server(const std::string& tag) const {
    // The requested tag, else the default server, else dns.final; if all are empty the first
    // server matches, and nullptr means no server has that tag.
    std::string want = !tag.empty() ? tag : !defaultServer.empty() ? defaultServer : dns.final;
    for (const auto& s : dns.servers)
      if (want.empty() || s.tag == want) return &s;
    return nullptr;
  }
};

namespace {

Task<Result<std::vector<std::string>>> systemLookup(std::string host) {
  asio::ip::tcp::resolver res(co_await asio::this_coro::executor);
  auto [ec, results] = co_await res.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return fail(errorf("lookup %s: %w", host, noSuchHostError()));
  std::vector<std::string> out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    std::string s = a.to_string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  co_return out;
}

// One question to a UDP server, asked twice at most.
Task<Result<DnsAnswer>> askUdp(std::shared_ptr<Resolver::State> st, const DnsServerOptions* server, std::string name,
                               QueryType type, Context ctx) {
  // One generator per thread; each attempt draws a fresh 16-bit id.
  static thread_local std::mt19937 rng{std::random_device{}()};
  HostPort addr{server->server, server->serverPort};
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint16_t id = static_cast<uint16_t>(rng());
    auto q = buildQuery(name, type, id);
    if (!q) co_return fail(q.error());
    Result<ConnPtr> conn = fail(Error{});
    // Through a detour the packet connection is bound to the server address so plain read and
    // write can be used.
    if (!server->detour.empty()) {
      auto via = st->outbounds(server->detour);
      if (!via) co_return fail(errorf("dns server %s: detour %q is gone", server->tag, server->detour));
      auto pc = co_await via->listenPacket(ctx, addr);
      if (!pc) co_return fail(pc.error());
      conn = proto::bindPacketConn(std::move(*pc), addr);
    } else {
      std::string address = addr.str();
      conn = co_await dialUdp(ctx, address);
    }
    if (!conn) co_return fail(conn.error());
    auto c = std::move(*conn);
    // The deadline is per attempt, so two attempts can take twice kQueryTimeout unless ctx ends
    // sooner.
    c->setDeadline(Runtime::get().clock().now() + Resolver::kQueryTimeout);
    auto w = co_await c->write(*q);
    if (!w) {
      c->close();
      co_return fail(w.error());
    }
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto read = c->read(buf);
      auto n = co_await withContext(ctx, std::move(read));
      if (!n) {
        // A read failure, usually the deadline, is kept and the question is asked again with a new
        // id and socket.
        last = n.error();
        break;
      }
      auto a = parseAnswer({buf.data(), *n}, name, id, type);
      // A datagram for another question is not the answer; keep reading.
      if (!a && (a.error().text() == "dns: response to another query" ||
                 a.error().text() == "dns: response to another question"))
        continue;
      // Any other result, addresses or an error such as NXDOMAIN, ends the query without a second
      // attempt.
      c->close();
      co_return a;
    }
    c->close();
    if (ctx.done()) break;
  }
  co_return fail(last ? last : timeoutError());
}

}  // namespace

Resolver::Resolver(DnsOptions dns, std::string defaultServer, std::shared_ptr<EngineLog> log, OutboundLookup outbounds)
    : st_(std::make_shared<State>()) {
  st_->dns = std::move(dns);
  st_->defaultServer = std::move(defaultServer);
  st_->log = std::move(log);
  st_->outbounds = std::move(outbounds);
}

namespace {

Task<Result<std::vector<std::string>>> lookupOne(std::shared_ptr<Resolver::State> st, const DnsServerOptions* server,
                                                 std::string host, QueryType type, Context ctx) {
  auto key = std::make_pair(host, type);
  TimePoint now = Runtime::get().clock().now();
  {
    std::lock_guard lk(st->mu);
    auto it = st->cache.find(key);
    // Only an unexpired entry is served; an expired one stays until overwritten or swept.
    if (it != st->cache.end() && it->second.expires > now) co_return it->second.addresses;
  }
  // The lock isn't held across the query, so concurrent lookups of one key may each ask; the last
  // to finish sets the entry.
  auto a = co_await askUdp(st, server, host, type, ctx);
  if (!a) co_return fail(a.error());
  // Answers with a zero TTL, including empty ones, are never cached.
  if (!st->dns.disableCache && a->ttl > Duration::zero()) {
    std::lock_guard lk(st->mu);
    // When full, expired entries are swept first; if none expired, the entry with the smallest key
    // (host, then type) goes.
    if (st->cache.size() >= kCacheLimit) {
      for (auto it = st->cache.begin(); it != st->cache.end();)
        it = it->second.expires <= now ? st->cache.erase(it) : std::next(it);
      if (st->cache.size() >= kCacheLimit) st->cache.erase(st->cache.begin());
    }
    st->cache[key] = CacheEntry{a->addresses, now + a->ttl};
  }
  co_return a->addresses;
}

Task<Result<std::vector<std::string>>> lookupImpl(std::shared_ptr<Resolver::State> st, Context ctx, std::string host,
                                                  DomainStrategy strategy, std::string serverTag) {
  const DnsServerOptions* server = st->server(serverTag);
  // e.g. AsIs with a server set to IPv4Only asks only A.
  if (strategy == DomainStrategy::AsIs && server) strategy = server->strategy;
  if (strategy == DomainStrategy::AsIs) strategy = st->dns.strategy;
  std::vector<std::string> out;
  // No configured server, or a non-UDP one, goes to the system resolver; the warning is logged
  // once per tag.
  if (!server || server->type != "udp") {
    if (server) {
      std::lock_guard lk(st->mu);
      if (!st->warned[server->tag]) {
        st->warned[server->tag] = true;
        st->log->log(LogLevel::Warn, format("dns: server %s of type %s is answered by the system resolver in this build",
                                            server->tag, server->type));
      }
    }
    auto r = co_await systemLookup(host);
    if (!r) co_return fail(r.error());
    out = std::move(*r);
  } else {
    // Prefer strategies still query both families and only reorder below.
    bool want4 = strategy != DomainStrategy::IPv6Only, want6 = strategy != DomainStrategy::IPv4Only;
    Error first;
    if (want4) {
      auto r = co_await lookupOne(st, server, host, QueryType::A, ctx);
      if (r) out.insert(out.end(), r->begin(), r->end());
      else first = r.error();
    }
    // AAAA is skipped once the context is done, e.g. the overall timeout expired during the A
    // query.
    if (want6 && !ctx.done()) {
      auto r = co_await lookupOne(st, server, host, QueryType::AAAA, ctx);
      if (r) out.insert(out.end(), r->begin(), r->end());
      else if (!first) first = r.error();
    }
    // One family's failure is hidden when the other yields addresses; otherwise the A error, else
    // the AAAA error, is reported.
    if (out.empty()) {
      if (!first) first = noSuchHostError();
      co_return fail(errorf("lookup %s on %s: %w", host, server->tag, first));
    }
  }
  // Order and filter by family.
  std::vector<std::string> v4, v6;
  // Addresses containing ':' count as IPv6; system results are filtered too, so IPv4Only may end
  // in the error below.
  for (auto& a : out) (isV6(a) ? v6 : v4).push_back(std::move(a));
  out.clear();
  auto add = [&](std::vector<std::string>& v) { out.insert(out.end(), v.begin(), v.end()); };
  switch (strategy) {
    case DomainStrategy::IPv4Only: add(v4); break;
    case DomainStrategy::IPv6Only: add(v6); break;
    case DomainStrategy::PreferIPv6: add(v6); add(v4); break;
    // Every other strategy lists IPv4 first.
    default: add(v4); add(v6); break;
  }
  if (out.empty()) co_return fail(errorf("lookup %s: no address of the wanted family", host));
  co_return out;
}

}  // namespace

Task<Result<std::vector<std::string>>> Resolver::lookup(Context ctx, std::string host, DomainStrategy strategy,
                                                        std::string serverTag) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // An IP literal is returned in normalized text form without any query.
  if (!ec) co_return std::vector<std::string>{ip.to_string()};
  // kLookupTimeout bounds the whole lookup, both families and retries together; cancel() ends that
  // context once the result is in.
  auto [lctx, cancel] = withTimeout(ctx, kLookupTimeout, Runtime::get().clock());
  auto op = lookupImpl(st_, lctx, std::move(host), strategy, std::move(serverTag));
  auto r = co_await withContext(lctx, std::move(op));
  cancel();
  co_return r;
}

}  // namespace lumarin::singbox
