/*
 * Tests the router end to end from JSON configs in which every outbound is a blackhole handler.
 * Fixture loads the config, registers those handlers with an outbound manager, builds the DNS
 * client and router, installs a FakeObservations source and requires start to succeed, in that
 * order. Each test then sets delays and liveness by hand and checks the tags that pickRoute,
 * currentPicks and the override methods return, covering rule order, each balancer strategy with
 * its fallback, round-robin turns and override pinning.
 */
#include "engines/xray/router.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/format.h"
#include "engines/xray/dns_client.h"
#include "engines/xray/handlers.h"
#include "engines/xray/loader.h"
#include "engines/xray/outbound_manager.h"

namespace lumarin::xray {
namespace {

// Observations the test sets by hand.
class FakeObservations final : public ObservationSource {
 public:
  // Returns a copy on each call, so a change made through set shows up on the router's next pick.
  std::vector<ObservationResult> results() const override { return list; }
  // Updates the entry for tag in place or appends a new one, so a tag never has two results.
  void set(const std::string& tag, bool alive, int64_t ms) {
    for (auto& r : list)
      if (r.tag == tag) {
        r.alive = alive;
        r.delayMs = ms;
        return;
      }
    list.push_back({tag, alive, ms});
  }
  std::vector<ObservationResult> list;
};

struct Fixture {
  explicit Fixture(const std::string& doc) {
    auto c = loadConfig(doc);
    EXPECT_TRUE(c) << c.error().text();
    cfg = *c;
    om = std::make_shared<OutboundManager>([](Task<void>, const char*) { return false; });
    // Every configured outbound gets a handler so that start's tag checks find them; an empty
    // error means the handler was added.
    for (const auto& o : cfg.outbounds) EXPECT_FALSE(om->addHandler(std::make_shared<BlackholeHandler>(o.tag, false)));
    dns = std::make_shared<DnsClient>(cfg.dns);
    router = std::make_shared<Router>(cfg.routing, om, dns);
    obs = std::make_shared<FakeObservations>();
    // No burst source is set, so leastLoad reads this one through the router's fallback between
    // sources.
    router->setObservers(obs, nullptr);
    EXPECT_FALSE(router->start());
  }
  Route pick(Network n, const std::string& host, uint16_t port, const std::string& proto = "") {
    return router->pickRoute({n, {host, port}, proto});
  }
  Config cfg;
  std::shared_ptr<OutboundManager> om;
  std::shared_ptr<DnsClient> dns;
  std::shared_ptr<Router> router;
  std::shared_ptr<FakeObservations> obs;
};

// The first rule whose every condition holds wins; no rule: the default.
TEST(Router, RulesInOrder) {
  // The inboundTag rule never matches, because the engine has no inbounds. alias.test resolves
  // only through dns.hosts, under IPIfNonMatch.
  Fixture f(R"({"outbounds": [{"tag": "def", "protocol": "blackhole"}, {"tag": "udp53", "protocol": "blackhole"},
      {"tag": "web", "protocol": "blackhole"}, {"tag": "bt", "protocol": "blackhole"}, {"tag": "lan", "protocol": "blackhole"},
      {"tag": "named", "protocol": "blackhole"}, {"tag": "in", "protocol": "blackhole"}],
    "dns": {"hosts": {"alias.test": "192.168.7.7"}},
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"inboundTag": ["socks-in"], "outboundTag": "in"},
      {"network": "udp", "port": 53, "outboundTag": "udp53", "ruleTag": "dns"},
      {"network": "tcp", "port": "80,443,8000-8099", "outboundTag": "web", "ruleTag": "web"},
      {"protocol": ["bittorrent"], "outboundTag": "bt"},
      {"ip": ["192.168.0.0/16", "fd00::/8"], "outboundTag": "lan"},
      {"domain": ["domain:corp.test", "keyword:intra", "full:exact.test"], "outboundTag": "named"}]}})");
  struct Case {
    Network net;
    const char* host;
    uint16_t port;
    const char* proto;
    const char* tag;
    const char* ruleTag;
  };
  const Case cases[] = {
      {Network::Udp, "10.0.0.1", 53, "", "udp53", "dns"},
      {Network::Tcp, "10.0.0.1", 53, "", "", ""},
      {Network::Tcp, "10.0.0.1", 443, "", "web", "web"},
      {Network::Tcp, "10.0.0.1", 8099, "", "web", "web"},
      {Network::Tcp, "10.0.0.1", 8100, "", "", ""},
      {Network::Udp, "10.0.0.1", 443, "", "", ""},
      {Network::Tcp, "10.0.0.1", 6881, "bittorrent", "bt", ""},
      {Network::Tcp, "10.0.0.1", 6881, "tls", "", ""},
      {Network::Udp, "192.168.1.2", 9, "", "lan", ""},
      {Network::Tcp, "fd00::5", 9, "", "lan", ""},
      {Network::Tcp, "alias.test", 9, "", "lan", ""},  // IPIfNonMatch: dns.hosts gives the address
      {Network::Tcp, "a.corp.test", 9, "", "named", ""},
      {Network::Tcp, "notcorp.test", 9, "", "", ""},
      {Network::Tcp, "x.intranet.test", 9, "", "named", ""},
      {Network::Tcp, "exact.test", 9, "", "named", ""},
      {Network::Tcp, "sub.exact.test", 9, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " " + networkName(c.net));
    Route r = f.pick(c.net, c.host, c.port, c.proto);
    EXPECT_EQ(r.outboundTag, c.tag);
    EXPECT_EQ(r.ruleTag, c.ruleTag);
  }
}

// Each strategy over the observatory's results, with the fallback when it
// has nothing to pick; the current picks say the same.
TEST(Router, BalancerStrategies) {
  // The template's two %s slots take the strategy type and an optional settings fragment that
  // begins with a comma.
  const char* doc = R"({"outbounds": [{"tag": "p-a", "protocol": "blackhole"}, {"tag": "p-b", "protocol": "blackhole"},
      {"tag": "p-c", "protocol": "blackhole"}, {"tag": "q-x", "protocol": "blackhole"}, {"tag": "fb", "protocol": "blackhole"}],
    "routing": {"rules": [{"network": "tcp", "balancerTag": "b"}],
                "balancers": [{"tag": "b", "selector": ["p-"], "fallbackTag": "fb", "strategy": {"type": "%s"
                               %s}}]}})";
  struct Case {
    const char* strategy;
    const char* settings;
    std::map<std::string, std::pair<bool, int64_t>> obs;  // empty: nothing observed
    std::set<std::string> picks;                          // what picks may be, over many flows
  };
  // For leastLoad with expected 2, delays 300/120/200 sort to p-b, p-c. In the third random case
  // p-a is observed dead, so the balancer counts as observed, nothing is alive, and it falls back
  // to fb, whereas nothing observed yields all three members.
  const Case cases[] = {
      {"leastPing", "", {{"p-a", {true, 300}}, {"p-b", {true, 120}}, {"p-c", {false, 0}}}, {"p-b"}},
      {"leastPing", "", {{"p-a", {false, 0}}, {"p-b", {false, 0}}}, {"fb"}},
      {"leastLoad", R"(, "settings": {"expected": 2})", {{"p-a", {true, 300}}, {"p-b", {true, 120}}, {"p-c", {true, 200}}},
       {"p-b", "p-c"}},
      {"leastLoad", R"(, "settings": {"expected": 2, "maxRTT": "150ms"})",
       {{"p-a", {true, 300}}, {"p-b", {true, 120}}, {"p-c", {true, 200}}}, {"p-b"}},
      {"leastLoad", "", {{"p-a", {false, 0}}}, {"fb"}},
      {"random", "", {{"p-a", {true, 9}}, {"p-b", {false, 0}}, {"p-c", {true, 9}}}, {"p-a", "p-c"}},
      {"random", "", {}, {"p-a", "p-b", "p-c"}},
      {"random", "", {{"p-a", {false, 0}}}, {"fb"}},
      {"roundRobin", "", {{"p-a", {true, 9}}, {"p-b", {true, 9}}, {"p-c", {false, 0}}}, {"p-a", "p-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + c.settings);
    Fixture f(vformat(doc, {c.strategy, c.settings}));
    for (const auto& [tag, st] : c.obs) f.obs->set(tag, st.first, st.second);
    std::set<std::string> seen;
    // 64 picks make it very unlikely that a random strategy misses a candidate: the chance of
    // missing one of three is about 3·(2/3)^64.
    for (int i = 0; i < 64; ++i) {
      Route r = f.pick(Network::Tcp, "10.0.0.1", 80);
      EXPECT_EQ(r.balancerTag, "b");
      seen.insert(r.outboundTag);
    }
    EXPECT_EQ(seen, c.picks);
    auto cur = f.router->currentPicks("b");
    ASSERT_TRUE(cur);
    // currentPicks must name the same set, including the fallback when there are no candidates.
    EXPECT_EQ(std::set<std::string>(cur->begin(), cur->end()), c.picks);
  }
}

// roundRobin takes the alive members in turn.
TEST(Router, RoundRobinTakesTurns) {
  Fixture f(R"({"outbounds": [{"tag": "p-a", "protocol": "blackhole"}, {"tag": "p-b", "protocol": "blackhole"}],
    "routing": {"rules": [{"network": "tcp", "balancerTag": "b"}],
                "balancers": [{"tag": "b", "selector": ["p-"], "strategy": {"type": "roundRobin"}}]}})");
  std::string order;
  // With no observations both members count, and the counter starting at 0 takes them in member
  // order.
  for (int i = 0; i < 4; ++i) order += f.pick(Network::Tcp, "10.0.0.1", 80).outboundTag + " ";
  EXPECT_EQ(order, "p-a p-b p-a p-b ");
}

// An override pins the balancer whatever the strategy says; clearing it
// hands the choice back.
TEST(Router, OverrideTargetPinsAndReleases) {
  Fixture f(R"({"outbounds": [{"tag": "p-a", "protocol": "blackhole"}, {"tag": "p-b", "protocol": "blackhole"}],
    "routing": {"rules": [{"network": "tcp,udp", "balancerTag": "b"}],
                "balancers": [{"tag": "b", "selector": ["p-"], "strategy": {"type": "leastPing"}}]}})");
  f.obs->set("p-a", true, 50);
  f.obs->set("p-b", true, 500);
  // leastPing picks p-a for its 50 ms delay over p-b's 500 ms.
  EXPECT_EQ(f.pick(Network::Tcp, "1.2.3.4", 1).outboundTag, "p-a");
  ASSERT_FALSE(f.router->setOverrideTarget("b", "p-b"));
  EXPECT_EQ(*f.router->overrideTarget("b"), "p-b");
  // The rule covers tcp and udp, so this UDP flow also goes through the balancer and gets the
  // override.
  EXPECT_EQ(f.pick(Network::Udp, "1.2.3.4", 1).outboundTag, "p-b");
  EXPECT_EQ(*f.router->currentPicks("b"), std::vector<std::string>{"p-b"});
  // An override naming no configured outbound is still accepted and returned as the pick.
  ASSERT_FALSE(f.router->setOverrideTarget("b", "zq-hole"));
  EXPECT_EQ(f.pick(Network::Tcp, "1.2.3.4", 1).outboundTag, "zq-hole");
  ASSERT_FALSE(f.router->setOverrideTarget("b", ""));
  EXPECT_EQ(*f.router->overrideTarget("b"), "");
  // With the override cleared, leastPing chooses again and returns p-a.
  EXPECT_EQ(f.pick(Network::Tcp, "1.2.3.4", 1).outboundTag, "p-a");
  EXPECT_EQ(f.router->setOverrideTarget("nope", "p-a").text(), R"(router: no balancer tagged "nope")");
  EXPECT_FALSE(f.router->currentPicks("nope"));
  // Members come from the tag prefix alone, whatever the observations say.
  EXPECT_EQ(*f.router->balancerMembers("b"), (std::vector<std::string>{"p-a", "p-b"}));
}

}  // namespace
}  // namespace lumarin::xray
