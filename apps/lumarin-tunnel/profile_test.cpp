#include "profile.h"

#include <gtest/gtest.h>

namespace lumarin::tunnelapp {
namespace {

TEST(TunnelProfile, ShapesThatReachTheProvider) {
  auto p = parseTunnelProfile(R"({"providerConfiguration": {"id": "k", "transport": "$type: dial"},
      "includeAllNetworks": true, "startOptions": {"is-on-demand": 1},
      "connectivity": {"tcpURLs": ["http://10.9.0.2/generate_204"], "dnsResolver": "10.9.0.2:53",
                       "livenessProbe": "10.9.0.2:80"},
      "network": {"dnsServers": ["198.18.0.53", "10.9.0.2"], "baseExcludedSubnets": ["10.0.0.0/8", "0.0.0.0/0"],
                  "dohResolvers": [{"ip": "198.18.0.53", "host": "doh.test"}]}})");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->protocol);
  EXPECT_EQ(p->protocol->providerConfiguration, R"({"id":"k","transport":"$type: dial"})");
  EXPECT_TRUE(p->protocol->includeAllNetworks);
  EXPECT_FALSE(p->protocol->excludeLocalNetworks);
  EXPECT_EQ(p->startOptions, std::optional<std::string>(R"({"is-on-demand":1})"));
  EXPECT_EQ(p->tcpCheckURLs, std::vector<std::string>{"http://10.9.0.2/generate_204"});
  EXPECT_EQ(p->dnsProbeResolver, (HostPort{"10.9.0.2", 53}));
  EXPECT_EQ(p->livenessProbe, (HostPort{"10.9.0.2", 80}));
  EXPECT_EQ(p->dnsServers, (std::vector<std::string>{"198.18.0.53", "10.9.0.2"}));
  EXPECT_EQ(p->baseExcludedSubnets, (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0"}));
  EXPECT_EQ(p->dohResolvers, (std::vector<std::pair<std::string, std::string>>{{"198.18.0.53", "doh.test"}}));
  // An empty exclusion list is a choice, not an absence.
  auto none = parseTunnelProfile(R"({"network": {"baseExcludedSubnets": []}})");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->baseExcludedSubnets, std::vector<std::string>{});
  EXPECT_FALSE(none->dnsServers);

  // What the provider itself judges passes through: no protocol for a
  // missing or non-object provider configuration, any "id" and "transport".
  for (const char* text : {R"({})", R"({"providerConfiguration": 5})", R"({"providerConfiguration": null})"}) {
    auto q = parseTunnelProfile(text);
    ASSERT_TRUE(q) << text;
    EXPECT_FALSE(q->protocol) << text;
    EXPECT_FALSE(q->startOptions) << text;
    EXPECT_FALSE(q->dnsServers || q->baseExcludedSubnets) << text;
  }
  auto q = parseTunnelProfile(R"({"providerConfiguration": {"id": 7, "transport": 5}})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->protocol->providerConfiguration, R"({"id":7,"transport":5})");
}

TEST(TunnelProfile, RefusesWhatNoProviderCouldRead) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "profile: not valid JSON"},
      {"{", "profile: not valid JSON"},
      {"[1]", "profile: not a JSON object"},
      {R"({"includeAllNetworks": 1})", R"(profile: "includeAllNetworks" must be true or false)"},
      {R"({"excludeLocalNetworks": "no"})", R"(profile: "excludeLocalNetworks" must be true or false)"},
      {R"({"startOptions": "x"})", R"(profile: "startOptions" must be an object)"},
      {R"({"connectivity": []})", R"(profile: "connectivity" must be an object)"},
      {R"({"connectivity": {"tcpURLs": "http://a/"}})", R"(profile: "connectivity.tcpURLs" must be a list of URLs)"},
      {R"({"connectivity": {"tcpURLs": ["https://a/"]}})",
       R"(profile: "connectivity.tcpURLs" must be a list of http:// URLs)"},
      {R"({"connectivity": {"dnsResolver": "10.0.0.1"}})",
       R"(profile: "connectivity.dnsResolver": address 10.0.0.1: missing port in address)"},
      {R"({"network": "198.18.0.53"})", R"(profile: "network" must be an object)"},
      {R"({"network": {"dnsServers": "198.18.0.53"}})",
       R"(profile: "network.dnsServers" must be a list of IPv4 addresses)"},
      {R"({"network": {"dnsServers": [53]}})", R"(profile: "network.dnsServers" must be a list of IPv4 addresses)"},
      {R"({"network": {"dnsServers": []}})", R"(profile: "network.dnsServers" must not be empty)"},
      {R"({"network": {"dnsServers": ["198.18.0.53:53"]}})",
       R"(profile: "network.dnsServers": "198.18.0.53:53" is not an IPv4 address)"},
      {R"({"network": {"dnsServers": ["fd00::53"]}})",
       R"(profile: "network.dnsServers": "fd00::53" is not an IPv4 address)"},
      {R"({"network": {"dnsServers": ["198.18.0.53\u0000x"]}})",
       R"(profile: "network.dnsServers": "198.18.0.53\x00x" is not an IPv4 address)"},
      {R"({"connectivity": {"livenessProbe": 80}})", R"(profile: "connectivity.livenessProbe" must be host:port text)"},
      {R"({"network": {"dohResolvers": {}}})",
       R"(profile: "network.dohResolvers" must be a list of {"ip": ..., "host": ...} objects)"},
      {R"({"network": {"dohResolvers": [{"ip": "1.1.1.1"}]}})",
       R"(profile: "network.dohResolvers" must be a list of {"ip": ..., "host": ...} objects)"},
      {R"({"network": {"dohResolvers": [{"ip": "one", "host": "dns.test"}]}})",
       R"(profile: "network.dohResolvers": "one" is not an IPv4 address)"},
      {R"({"network": {"dohResolvers": [{"ip": "1.1.1.1", "host": "a/b"}]}})",
       R"(profile: "network.dohResolvers": "a/b" is not a host name)"},
      {R"({"network": {"baseExcludedSubnets": {}}})",
       R"(profile: "network.baseExcludedSubnets" must be a list of IPv4 subnets)"},
      {R"({"network": {"baseExcludedSubnets": ["10.0.0.0"]}})",
       R"(profile: "network.baseExcludedSubnets": "10.0.0.0" is not an IPv4 subnet a.b.c.d/n)"},
      {R"({"network": {"baseExcludedSubnets": ["10.0.0.0/33"]}})",
       R"(profile: "network.baseExcludedSubnets": "10.0.0.0/33" is not an IPv4 subnet a.b.c.d/n)"},
      {R"({"network": {"baseExcludedSubnets": ["10.0.0.0/+8"]}})",
       R"(profile: "network.baseExcludedSubnets": "10.0.0.0/+8" is not an IPv4 subnet a.b.c.d/n)"},
      {R"({"network": {"baseExcludedSubnets": ["10.0.0.0/8/1"]}})",
       R"(profile: "network.baseExcludedSubnets": "10.0.0.0/8/1" is not an IPv4 subnet a.b.c.d/n)"},
      {R"({"network": {"baseExcludedSubnets": ["fd00::/8"]}})",
       R"(profile: "network.baseExcludedSubnets": "fd00::/8" is not an IPv4 subnet a.b.c.d/n)"},
      {std::string(kMaxProfileSize + 1, ' '), "profile: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto p = parseTunnelProfile(c.text);
    ASSERT_FALSE(p) << c.text.substr(0, 60);
    EXPECT_EQ(p.error().text(), c.error);
  }
}

}  // namespace
}  // namespace lumarin::tunnelapp
