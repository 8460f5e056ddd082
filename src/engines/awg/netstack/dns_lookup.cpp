// Netstack::lookupHost: name lookups through the tunnel's DNS servers, over
// the stack's own UDP and TCP.
//
// Each round asks the servers in order; a server gets the A and AAAA queries
// at once on one UDP socket and has 2 s to answer both. An answer with the
// truncation bit set is asked again over TCP. Two rounds, all within the
// caller's context. The first server that answers decides: addresses (of
// the queries it answered, when it let one go unanswered), or "no such host"
// for a name without them.
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/format.h"
#include "base/runtime.h"
#include "engines/awg/netstack/dns_message.h"
#include "engines/awg/netstack/netstack.h"

namespace lumarin::awg::netstack {

namespace {

constexpr auto kTryTimeout = std::chrono::seconds(2);
constexpr auto kTcpTimeout = std::chrono::seconds(5);
constexpr int kRounds = 2;
constexpr size_t kMaxAnswer = 65535;

const Error& noSuchHost() {
  static const Error e = Error::make("no such host");
  return e;
}
const Error& misbehaving() {
  static const Error e = Error::make("server misbehaving");
  return e;
}

struct Pending {
  dns::QType type;
  uint16_t id;
  std::vector<uint8_t> query;
  std::optional<dns::Answer> answer;
};

bool isIPLiteral(const std::string& s) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

// One query over TCP: a two-byte length before each message.
Task<Result<dns::Answer>> askTCP(Netstack& ns, Context ctx, HostPort server, std::string name, Pending q) {
  auto [tctx, cancel] = withTimeout(ctx, kTcpTimeout, Runtime::get().clock());
  auto conn = co_await ns.dialTCP(tctx, server);
  cancel();
  if (!conn) co_return fail(conn.error());
  auto deadline = Runtime::get().clock().now() + kTcpTimeout;
  (*conn)->setDeadline(deadline);
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(q.query.size() >> 8));
  out.push_back(static_cast<uint8_t>(q.query.size()));
  out.insert(out.end(), q.query.begin(), q.query.end());
  auto w = co_await (*conn)->write(out);
  if (!w) co_return fail(w.error());
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(4096);
  size_t want = 2;
  while (in.size() < want) {
    auto r = co_await (*conn)->read(buf);
    if (!r) co_return fail(r.error());
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    if (want == 2 && in.size() >= 2) want = 2 + (static_cast<size_t>(in[0]) << 8 | in[1]);
    if (in.size() > 2 + kMaxAnswer) break;
  }
  (*conn)->close();
  co_return dns::parseAnswer(std::span<const uint8_t>(in).subspan(2, want - 2), name, q.type, q.id);
}

// Asks one server every pending query; answers fill in the pending records.
Task<Error> askServer(Netstack& ns, Context ctx, HostPort server, std::string name, std::vector<Pending>& qs) {
  auto sock = ns.dialUDP({}, server);
  if (!sock) co_return sock.error();
  for (auto& q : qs) {
    auto w = co_await (*sock)->write(q.query);
    if (!w) co_return w.error();
  }
  (*sock)->setReadDeadline(Runtime::get().clock().now() + kTryTimeout);
  std::vector<uint8_t> buf(kMaxAnswer);
  size_t open = qs.size();
  while (open > 0) {
    if (Error e = ctx.err()) co_return e;
    auto r = co_await withContext(ctx, (*sock)->read(buf));
    // A server that answers one family and drops the other still answers.
    if (!r && open < qs.size() && is(r.error(), timeoutError())) break;
    if (!r) co_return r.error();
    std::span<const uint8_t> msg(buf.data(), *r);
    for (auto& q : qs) {
      if (q.answer || msg.size() < 2 || (msg[0] << 8 | msg[1]) != q.id) continue;
      // Anything that does not read as the answer to this query is ignored
      // (a late answer to an earlier try, or a forgery); its own answer
      // may still come.
      auto a = dns::parseAnswer(msg, name, q.type, q.id);
      if (!a) break;
      q.answer = std::move(*a);
      --open;
      break;
    }
  }
  (*sock)->close();
  for (auto& q : qs) {
    if (!q.answer || !q.answer->truncated) continue;
    auto a = co_await askTCP(ns, ctx, server, name, q);
    if (!a) co_return a.error();
    q.answer = std::move(*a);
  }
  co_return Error{};
}

}  // namespace

Task<Result<std::vector<std::string>>> Netstack::lookupHost(Context ctx, std::string name) {
  if (isIPLiteral(name)) co_return std::vector<std::string>{name};
  if (!dns::validName(name)) co_return fail(errorf("lookup %s: invalid domain name", name));
  if (opts_.dnsServers.empty()) co_return fail(errorf("lookup %s: no DNS servers on the tunnel", name));
  bool v4 = false, v6 = false;
  for (const auto& a : opts_.addresses) (a.find(':') != std::string::npos ? v6 : v4) = true;

  Error last;
  std::string lastServer;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& s : opts_.dnsServers) {
      if (Error e = ctx.err()) co_return fail(errorf("lookup %s: %w", name, e));
      const bool serverV6 = s.find(':') != std::string::npos;
      if (serverV6 ? !v6 : !v4) continue;  // no local address to ask it from
      HostPort server{s, 53};
      std::vector<Pending> qs;
      for (auto type : {dns::QType::A, dns::QType::AAAA}) {
        if ((type == dns::QType::A && !v4) || (type == dns::QType::AAAA && !v6)) continue;
        auto id = static_cast<uint16_t>(arc4random());
        auto q = dns::buildQuery(name, type, id);
        if (!q) co_return fail(errorf("lookup %s: %w", name, q.error()));
        qs.push_back({type, id, std::move(*q), std::nullopt});
      }
      Error e = co_await askServer(*this, ctx, server, name, qs);
      lastServer = server.str();
      if (e) {
        last = e;
        continue;
      }
      std::vector<std::string> out;
      bool nxdomain = false, failed = false;
      for (auto& q : qs) {
        if (!q.answer) continue;
        if (q.answer->rcode == 3)
          nxdomain = true;
        else if (q.answer->rcode != 0)
          failed = true;
        out.insert(out.end(), q.answer->addresses.begin(), q.answer->addresses.end());
      }
      if (!out.empty()) co_return out;
      if (failed && !nxdomain) {
        last = misbehaving();
        continue;
      }
      co_return fail(errorf("lookup %s on %s: %w", name, lastServer, noSuchHost()));
    }
  }
  if (!last) co_return fail(errorf("lookup %s: no DNS server of the tunnel's address families", name));
  if (is(last, timeoutError())) last = timeoutError();
  co_return fail(errorf("lookup %s on %s: %w", name, lastServer, last));
}

}  // namespace lumarin::awg::netstack
