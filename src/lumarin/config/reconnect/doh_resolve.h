// Name resolution over DNS-over-HTTPS to resolvers addressed by IP, for the
// moments when the system resolver cannot be asked: before the tunnel
// exists (a core's first hop is dialled by IP), and inside a tunnel whose
// own DNS servers do not answer (then the requests ride the tunnel's own
// stack, through the dial function given).
//
//   std::string ip = co_await resolveServerDomainIfNeeded(ctx, "vpn.example");   // "" when none answers
//   auto a = co_await dohLookupAVia(ctx, resolvers[0], "name.test", tunnelDial);
//
// A query is GET https://<host>/dns-query?dns=<query, base64url> with
// "Accept: application/dns-message"; the TCP connection always goes to the
// resolver's IP on port 443 (the dial has 3 s), the TLS name is the
// resolver's host name, and the whole exchange has 5 s. Only A records.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin {

struct DoHResolver {
  std::string ip;        // the address the connection goes to
  std::string hostName;  // TLS server name and the request's host
  bool operator==(const DoHResolver&) const = default;
};

// The public resolvers asked before the tunnel exists, in order: Yandex,
// AdGuard, Cloudflare, Google.
std::vector<DoHResolver> defaultPreTunnelDoHResolvers();
// A process setting, so that tests and closed networks use their own.
void setPreTunnelDoHResolvers(std::vector<DoHResolver> resolvers);
std::vector<DoHResolver> preTunnelDoHResolvers();

inline constexpr Duration kDoHDialTimeout = std::chrono::seconds(3);
inline constexpr Duration kDoHExchangeTimeout = std::chrono::seconds(5);
inline constexpr size_t kDoHAMaxBody = 4 * 1024;

// The first A address of name from one resolver. dial opens the TCP
// connection ("ip:443"); null: a plain system TCP dial. Fails on a status
// other than 200, an answer that is not the answer to the query, or none.
Task<Result<std::string>> dohLookupAVia(Context ctx, DoHResolver resolver, std::string name,
                                        config::StreamDialFn dial = {});

// host itself when it is an IP literal; otherwise the first A address any
// of the resolvers gives, asked in order; empty when none answers.
Task<std::string> resolveServerDomainIfNeeded(Context ctx, std::string host, config::StreamDialFn dial = {},
                                              std::vector<DoHResolver> resolvers = preTunnelDoHResolvers());

}  // namespace lumarin
