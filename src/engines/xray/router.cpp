/*
 * Decides which outbound tag carries a flow. pickRoute walks the configured rules in order and
 * tests each with ruleMatches against the target, plus any addresses dns.hosts gives the name.
 * When the matching rule names a balancer, pickLocked chooses one of its members under mu_.
 * candidatesLocked builds that choice from the outbound manager's tags and the results of the
 * observation sources that setObservers installs. start checks that the tags named by rules and
 * balancers exist, and the override and inspection methods read and write the same per-balancer
 * state under the mutex.
 */
#include "engines/xray/router.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "engines/xray/dns_client.h"
#include "engines/xray/loader_detail.h"
#include "engines/xray/outbound_manager.h"

namespace lumarin::xray {

namespace {

// host as a 128-bit address (IPv4 v4-mapped), when it is an IP literal.
bool ipBytes(const std::string& host, std::array<uint8_t, 16>& out) {
  in_addr v4{};
  in6_addr v6{};
  std::string h = host;
  // Brackets are stripped so that "[fd00::5]" parses as IPv6; a bare "[]" has size 2 and is left
  // as it is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

// Full bytes are compared while at least 8 prefix bits remain, then one partial byte. A prefix of
// 0 bits compares nothing and matches any address.
bool inCidr(const std::array<uint8_t, 16>& a, const Cidr& c) {
  int bits = c.bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // For 1 to 7 remaining bits the mask keeps the high bits: 4 bits gives 0xff << 4, which is
    // 0xf0 once the cast drops the overflow.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (c.addr[i] & mask)) return false;
  }
  return true;
}

// The caller lowercases host; the pattern is used as written. A pattern with no known prefix is a
// plain substring test, like keyword:.
bool domainMatches(const std::string& pattern, const std::string& host) {
  if (pattern.starts_with("full:")) return host == pattern.substr(5);
  if (pattern.starts_with("domain:")) {
    std::string d = pattern.substr(7);
    // The dot check makes "domain:corp.test" match corp.test and a.corp.test but not notcorp.test.
    return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
  }
  if (pattern.starts_with("keyword:")) return host.find(pattern.substr(8)) != std::string::npos;
  return host.find(pattern) != std::string::npos;
}

// The first observation with the tag decides. An unobserved tag counts as dead, and *delay is
// written only when the tag is found.
bool aliveBy(const std::vector<ObservationResult>& obs, const std::string& tag, int64_t* delay = nullptr) {
  for (const auto& o : obs)
    if (o.tag == tag) {
      if (delay) *delay = o.delayMs;
      return o.alive;
    }
  return false;
}

}  // namespace

Router::Router(RoutingConfig cfg, std::shared_ptr<OutboundManager> om, std::shared_ptr<DnsClient> dns)
    : cfg_(std::move(cfg)), om_(om), dns_(std::move(dns)) {
  // Each entry keeps a pointer into cfg_.balancers, so that vector must not be resized while the
  // router lives. Entries start with no override and a round-robin counter of 0.
  for (const auto& b : cfg_.balancers) balancers_.push_back({&b, "", 0});
}

Error Router::start() {
  auto om = om_.lock();
  if (!om) return Error::make("router: no outbound manager");
  // Rules with an empty outboundTag are balancer rules and are skipped here.
  for (const auto& r : cfg_.rules)
    if (!r.outboundTag.empty() && !om->handler(r.outboundTag))
      return errorf("routing.rules[%d].outboundTag: no outbound tagged %q", r.index, r.outboundTag);
  for (const auto& b : cfg_.balancers) {
    // A balancer must have at least one member when the router starts; later changes to the
    // handler set are not checked again.
    if (selectTags(*om, b.selector).empty())
      return errorf("routing.balancers[%d]: balancer %q has no member: no outbound tag begins with %s", b.index, b.tag,
                    [&] {
                      // Joins the quoted selector prefixes with ", ", so ["p-","q-"] reads as the
                      // two quoted prefixes separated by a comma.
                      std::string s;
                      for (const auto& p : b.selector) s += (s.empty() ? "" : ", ") + quote(p);
                      return s;
                    }());
    if (!b.fallbackTag.empty() && !om->handler(b.fallbackTag))
      return errorf("routing.balancers[%d].fallbackTag: no outbound tagged %q", b.index, b.fallbackTag);
  }
  return {};
}

void Router::setObservers(std::shared_ptr<ObservationSource> observatory, std::shared_ptr<ObservationSource> burst) {
  std::lock_guard lk(mu_);
  observatory_ = std::move(observatory);
  burst_ = std::move(burst);
}

bool Router::ruleMatches(const RuleConfig& r, const RoutingContext& ctx, const std::vector<std::string>& ips) const {
  // Every non-empty condition list must hold. An empty list places no constraint on that field.
  if (r.inboundOnly) return false;
  if (!r.networks.empty() &&
      std::find(r.networks.begin(), r.networks.end(), networkName(ctx.network)) == r.networks.end())
    return false;
  if (!r.ports.empty() && std::none_of(r.ports.begin(), r.ports.end(), [&](const PortRange& p) {
        return ctx.target.port >= p.from && ctx.target.port <= p.to;
      }))
    return false;
  // A rule that lists protocols never matches a flow whose protocol was not sniffed.
  if (!r.protocols.empty() &&
      (ctx.protocol.empty() || std::find(r.protocols.begin(), r.protocols.end(), detail::lower(ctx.protocol)) == r.protocols.end()))
    return false;
  std::array<uint8_t, 16> a{};
  bool targetIsIp = ipBytes(ctx.target.host, a);
  if (!r.domains.empty()) {
    // A domain condition cannot hold for an IP-literal target.
    if (targetIsIp) return false;
    std::string host = detail::lower(ctx.target.host);
    if (std::none_of(r.domains.begin(), r.domains.end(), [&](const std::string& d) { return domainMatches(d, host); }))
      return false;
  }
  if (!r.ips.empty()) {
    // The candidates are the literal target, if any, plus the resolved addresses; entries in ips
    // that do not parse are skipped.
    std::vector<std::array<uint8_t, 16>> addrs;
    if (targetIsIp) addrs.push_back(a);
    for (const auto& ip : ips)
      if (std::array<uint8_t, 16> b{}; ipBytes(ip, b)) addrs.push_back(b);
    bool any = false;
    for (const auto& x : addrs)
      for (const auto& c : r.ips)
        if (inCidr(x, c)) any = true;
    if (!any) return false;
  }
  return true;
}

std::vector<ObservationResult> Router::observationsFor(const BalancerConfig& b) const {
  // leastLoad prefers the burst observatory, the others the plain one.
  const auto& first = b.strategy == "leastload" ? burst_ : observatory_;
  const auto& second = b.strategy == "leastload" ? observatory_ : burst_;
  if (first) return first->results();
  if (second) return second->results();
  return {};
}

std::vector<std::string> Router::candidatesLocked(const BalancerState& st) const {
  const BalancerConfig& b = *st.cfg;
  auto om = om_.lock();
  std::vector<std::string> members = om ? selectTags(*om, b.selector) : std::vector<std::string>{};
  auto obs = observationsFor(b);
  // observed is true when any member has a result at all, alive or not.
  bool observed = std::any_of(members.begin(), members.end(), [&](const std::string& m) {
    return std::any_of(obs.begin(), obs.end(), [&](const ObservationResult& o) { return o.tag == m; });
  });
  std::vector<std::pair<int64_t, std::string>> alive;
  for (const auto& m : members) {
    int64_t d = 0;
    if (aliveBy(obs, m, &d)) alive.emplace_back(d, m);
  }
  if (b.strategy == "random" || b.strategy == "roundrobin") {
    // With no observations, random and roundRobin use every member. Once anything is observed,
    // they use only the alive ones, and an empty list leads to the fallback.
    if (!observed) return members;
    std::vector<std::string> out;
    for (auto& [d, m] : alive) out.push_back(m);
    return out;
  }
  // The stable sort keeps member order among equal delays.
  std::stable_sort(alive.begin(), alive.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  if (b.strategy == "leastping") {
    if (alive.empty()) return {};
    return {alive.front().second};
  }
  // leastLoad
  std::vector<std::string> out;
  // With delays a=300, b=120, c=200 and expected 2, the sorted list gives [b, c]; with maxRTT
  // 150ms, c and a are skipped and only b remains.
  size_t want = std::max<uint32_t>(1, b.expected);
  int64_t maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(b.maxRTT).count();
  for (auto& [d, m] : alive) {
    if (maxMs > 0 && d > maxMs) continue;
    if (out.size() >= want) break;
    out.push_back(m);
  }
  return out;
}

std::string Router::pickLocked(BalancerState& st) {
  // The override is returned without checking that it names an existing outbound.
  if (!st.override.empty()) return st.override;
  auto c = candidatesLocked(st);
  // fallbackTag may be empty, which leaves the route's outboundTag empty and sends the flow to the
  // default outbound.
  if (c.empty()) return st.cfg->fallbackTag;
  // rrNext grows on every pick and is reduced modulo the current candidate count, so a change in
  // the alive set shifts whose turn comes next.
  if (st.cfg->strategy == "roundrobin") return c[st.rrNext++ % c.size()];
  if (c.size() == 1) return c.front();
  // Uniform choice over the candidates; rng_ is only used here, under mu_.
  return c[std::uniform_int_distribution<size_t>(0, c.size() - 1)(rng_)];
}

Route Router::pickRoute(const RoutingContext& ctx) {
  std::vector<std::string> ips;
  bool resolved = false;
  auto tryRules = [&](const std::vector<std::string>& addrs) -> std::optional<Route> {
    for (const auto& r : cfg_.rules) {
      if (!ruleMatches(r, ctx, addrs)) continue;
      Route route{r.outboundTag, r.ruleTag, r.balancerTag, static_cast<int>(r.index)};
      if (!r.balancerTag.empty()) {
        std::lock_guard lk(mu_);
        for (auto& b : balancers_)
          if (b.cfg->tag == r.balancerTag) route.outboundTag = pickLocked(b);
      }
      return route;
    }
    return std::nullopt;
  };
  // IPOnDemand looks up the static hosts before the first pass, and resolved stops IPIfNonMatch
  // from doing it again.
  if (cfg_.domainStrategy == "IPOnDemand" && dns_) {
    if (auto st = dns_->lookupStatic(ctx.target.host)) ips = *st;
    resolved = true;
  }
  if (auto r = tryRules(ips)) return *r;
  // IPIfNonMatch gets a second pass only when the first found no rule, and only with the looked-up
  // addresses.
  if (!resolved && cfg_.domainStrategy == "IPIfNonMatch" && dns_)
    if (auto st = dns_->lookupStatic(ctx.target.host); st && !st->empty())
      if (auto r = tryRules(*st)) return *r;
  // An empty Route with ruleIndex -1 means the default outbound.
  return Route{};
}

// The caller must hold mu_.
const Router::BalancerState* Router::findLocked(std::string_view tag) const {
  for (const auto& b : balancers_)
    if (b.cfg->tag == tag) return &b;
  return nullptr;
}

Error Router::setOverrideTarget(std::string_view balancer, std::string target) {
  std::lock_guard lk(mu_);
  // The entry lives in the non-const balancers_, so the cast only lifts the const that
  // findLocked's signature adds.
  auto* b = const_cast<BalancerState*>(findLocked(balancer));
  if (!b) return errorf("router: no balancer tagged %q", balancer);
  // Any string is accepted, including an untagged name; an empty one clears the override.
  b->override = std::move(target);
  return {};
}

Result<std::string> Router::overrideTarget(std::string_view balancer) const {
  std::lock_guard lk(mu_);
  const auto* b = findLocked(balancer);
  if (!b) return fail(errorf("router: no balancer tagged %q", balancer));
  return b->override;
}

Result<std::vector<std::string>> Router::currentPicks(std::string_view balancer) const {
  std::lock_guard lk(mu_);
  const auto* b = findLocked(balancer);
  if (!b) return fail(errorf("router: no balancer tagged %q", balancer));
  // Mirrors pickLocked but returns the whole candidate list and does not advance rrNext.
  if (!b->override.empty()) return std::vector<std::string>{b->override};
  auto c = candidatesLocked(*b);
  if (c.empty() && !b->cfg->fallbackTag.empty()) c.push_back(b->cfg->fallbackTag);
  return c;
}

Result<std::vector<std::string>> Router::balancerMembers(std::string_view balancer) const {
  std::lock_guard lk(mu_);
  const auto* b = findLocked(balancer);
  if (!b) return fail(errorf("router: no balancer tagged %q", balancer));
  auto om = om_.lock();
  // The list is empty once the outbound manager has gone.
  return om ? selectTags(*om, b->cfg->selector) : std::vector<std::string>{};
}

std::vector<std::string> Router::balancerTags() const {
  std::vector<std::string> out;
  // Reads cfg_ only, which is fixed after construction, so no lock is taken.
  for (const auto& b : cfg_.balancers) out.push_back(b.tag);
  return out;
}

}  // namespace lumarin::xray
