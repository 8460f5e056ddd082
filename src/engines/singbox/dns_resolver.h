// The instance's resolver: names to addresses for the direct outbound and
// for proxy servers given by name.
//
// Servers come from the options: "udp" servers are asked directly (through
// the process's socket factory, or through their `detour` outbound), and the
// system resolver stands in for every other type ("local", DNS over TLS or
// HTTPS, ...), with a warning in the engine log. Which server answers: the
// caller's resolver tag, else route.default_domain_resolver, else dns.final,
// else the first server, else the system resolver. Answers are cached for
// their TTL (at most 1024 names) unless dns.disable_cache.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net.h"
#include "engines/singbox/dns_message.h"
#include "engines/singbox/engine_log.h"
#include "engines/singbox/options.h"

namespace lumarin::singbox {

class Outbound;

class Resolver {
 public:
  using OutboundLookup = std::function<std::shared_ptr<Outbound>(const std::string& tag)>;

  Resolver(DnsOptions dns, std::string defaultServer, std::shared_ptr<EngineLog> log, OutboundLookup outbounds);

  // Addresses of host in the strategy's order (an IP literal is itself).
  // strategy AsIs takes the server's, then the document's strategy.
  Task<Result<std::vector<std::string>>> lookup(Context ctx, std::string host, DomainStrategy strategy,
                                                std::string serverTag = "");

  // Bounds of one query and of one whole lookup.
  static constexpr Duration kQueryTimeout = std::chrono::seconds(2);
  static constexpr Duration kLookupTimeout = std::chrono::seconds(5);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace lumarin::singbox
