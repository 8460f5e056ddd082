// The router: which outbound carries a flow.
//
// Rules are tried in their order; the first whose conditions all hold
// (network, port, sniffed protocol, domain, IP) names an outbound, or a
// balancer that picks one of its members. No rule: the default outbound (the
// dispatcher's choice). Rules that name inbounds, sources or users never
// match: the engine has no inbounds.
//
// Balancers: members are the outbounds whose tags begin with a selector
// prefix. An override target, while set, is the pick. Otherwise the
// strategy picks from the observatory's results:
//   random      - any alive member (every member when none is observed)
//   roundRobin  - the alive members in turn
//   leastPing   - the alive member with the lowest delay
//   leastLoad   - at random among the `expected` (at least 1) alive members
//                 with the lowest delay within maxRTT (the burst
//                 observatory's results when there is one)
// and, when it has nothing to pick, the fallbackTag. A balancer without a
// pick leaves the flow to the default outbound.
//
// Domain strategy: AsIs matches IP rules on IP destinations only;
// IPIfNonMatch and IPOnDemand also try the addresses dns.hosts gives a name
// (this build does not resolve names for routing otherwise).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engines/xray/config.h"
#include "engines/xray/feature.h"
#include "engines/xray/observatory.h"
#include "engines/xray/outbound.h"

namespace lumarin::xray {

class DnsClient;
class OutboundManager;

struct RoutingContext {
  Network network = Network::Tcp;
  HostPort target;
  std::string protocol;  // sniffed, when known
};

struct Route {
  std::string outboundTag;  // empty: no rule matched (the default outbound)
  std::string ruleTag;
  std::string balancerTag;
  int ruleIndex = -1;
};

class Router : public Feature {
 public:
  Router(RoutingConfig cfg, std::shared_ptr<OutboundManager> om, std::shared_ptr<DnsClient> dns);
  std::string_view featureName() const override { return "router"; }
  // Checks what only the whole set of handlers can tell: rules and
  // fallbacks naming outbounds, balancers selecting at least one.
  Error start() override;

  // The observatories strategies read (either may be null).
  void setObservers(std::shared_ptr<ObservationSource> observatory, std::shared_ptr<ObservationSource> burst);

  Route pickRoute(const RoutingContext& ctx);

  // Balancers by tag. An empty target clears the override.
  Error setOverrideTarget(std::string_view balancer, std::string target);
  Result<std::string> overrideTarget(std::string_view balancer) const;
  // What the balancer picks from now: its override target, else the members
  // its strategy chooses among (leastPing: the best; leastLoad: the best
  // `expected`; random and roundRobin: the alive ones), else its fallback.
  Result<std::vector<std::string>> currentPicks(std::string_view balancer) const;
  Result<std::vector<std::string>> balancerMembers(std::string_view balancer) const;
  std::vector<std::string> balancerTags() const;

  const RoutingConfig& config() const { return cfg_; }

 private:
  struct BalancerState {
    const BalancerConfig* cfg;
    std::string override;
    size_t rrNext = 0;
  };
  bool ruleMatches(const RuleConfig& r, const RoutingContext& ctx, const std::vector<std::string>& ips) const;
  // The strategy's candidates for b (before the fallback).
  std::vector<std::string> candidatesLocked(const BalancerState& b) const;
  std::string pickLocked(BalancerState& b);
  const BalancerState* findLocked(std::string_view tag) const;
  std::vector<ObservationResult> observationsFor(const BalancerConfig& b) const;

  RoutingConfig cfg_;
  std::weak_ptr<OutboundManager> om_;
  std::shared_ptr<DnsClient> dns_;
  mutable std::mutex mu_;
  std::vector<BalancerState> balancers_;
  std::shared_ptr<ObservationSource> observatory_, burst_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace lumarin::xray
