#include "profile.h"

#include <gtest/gtest.h>

namespace lumarin::tunnelapp {
namespace {

TEST(TunnelProfile, ShapesThatReachTheProvider) {
  auto p = parseTunnelProfile(R"({"providerConfiguration": {"id": "k", "transport": "$type: dial"},
      "includeAllNetworks": true, "startOptions": {"is-on-demand": 1},
      "connectivity": {"tcpURLs": ["http://10.9.0.2/generate_204"], "dnsResolver": "10.9.0.2:53"}})");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->protocol);
  EXPECT_EQ(p->protocol->providerConfiguration, R"({"id":"k","transport":"$type: dial"})");
  EXPECT_TRUE(p->protocol->includeAllNetworks);
  EXPECT_FALSE(p->protocol->excludeLocalNetworks);
  EXPECT_EQ(p->startOptions, std::optional<std::string>(R"({"is-on-demand":1})"));
  EXPECT_EQ(p->tcpCheckURLs, std::vector<std::string>{"http://10.9.0.2/generate_204"});
  EXPECT_EQ(p->dnsProbeResolver, (HostPort{"10.9.0.2", 53}));

  // What the provider itself judges passes through: no protocol for a
  // missing or non-object provider configuration, any "id" and "transport".
  for (const char* text : {R"({})", R"({"providerConfiguration": 5})", R"({"providerConfiguration": null})"}) {
    auto q = parseTunnelProfile(text);
    ASSERT_TRUE(q) << text;
    EXPECT_FALSE(q->protocol) << text;
    EXPECT_FALSE(q->startOptions) << text;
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
