#include "lumarin/config/xray/first_hop.h"

#include <gtest/gtest.h>

#include "configyaml/yaml_reader.h"

namespace lumarin::config {
namespace {

using configyaml::ConfigNode;

TEST(XrayFirstHop, DefaultRouteAndChains) {
  struct Case {
    std::string name;
    std::string outbounds;
    std::string want;
  };
  const std::string vnextA = R"("settings":{"vnext":[{"address":"a.example","port":443,"users":[]}]})";
  const Case cases[] = {
      {"vnext", "[{" + vnextA + "}]", "a.example:443"},
      {"servers", R"([{"settings":{"servers":[{"address":"198.51.100.7","port":8443},{"address":"x","port":1}]}}])",
       "198.51.100.7:8443"},
      {"flat settings", R"([{"protocol":"hysteria","settings":{"address":"192.0.2.5","port":"8443"}}])",
       "192.0.2.5:8443"},
      {"IPv6", R"([{"settings":{"servers":[{"address":"2001:db8::1","port":443}]}}])", "[2001:db8::1]:443"},
      {"first with a server", R"([{"protocol":"freedom"},{"protocol":"blackhole","settings":{}},{)" + vnextA + "}]",
       "a.example:443"},
      {"dialer proxy",
       R"([{"tag":"front","streamSettings":{"sockopt":{"dialerProxy":"hop"}},)" + vnextA +
           R"(},{"tag":"hop","settings":{"servers":[{"address":"192.0.2.9","port":1080}]}}])",
       "192.0.2.9:1080"},
      {"proxy settings, two steps",
       R"([{"tag":"a","proxySettings":{"tag":"b"}},{"tag":"b","proxySettings":{"tag":"c"},)" + vnextA +
           R"(},{"tag":"c","settings":{"address":"192.0.2.3","port":7}}])",
       "192.0.2.3:7"},
      {"cycle stops at a tag seen before",
       R"([{"tag":"a","proxySettings":{"tag":"b"},)" + vnextA +
           R"(},{"tag":"b","proxySettings":{"tag":"a"},"settings":{"address":"192.0.2.4","port":4}}])",
       "192.0.2.4:4"},
      {"missing hop", R"([{"tag":"a","proxySettings":{"tag":"nowhere"},)" + vnextA + "}]", "a.example:443"},
      {"no server", R"([{"protocol":"freedom"},{"protocol":"blackhole"}])", ""},
      {"no port", R"([{"settings":{"address":"a.example"}}])", ""},
      {"empty", "[]", ""},
  };
  for (const auto& c : cases) {
    Json doc = Json::parse(R"({"outbounds":)" + c.outbounds + "}");
    EXPECT_EQ(xrayFirstHop(doc), c.want) << c.name;
  }

  // A chain longer than 64 steps stops after 64 of them.
  Json doc = Json::parse(R"({"outbounds":[]})");
  for (int i = 0; i < 70; ++i)
    doc["outbounds"].push_back({{"tag", "t" + std::to_string(i)},
                                {"proxySettings", {{"tag", "t" + std::to_string(i + 1)}}},
                                {"settings", {{"address", "192.0.2." + std::to_string(i)}, {"port", 1}}}});
  EXPECT_EQ(xrayFirstHop(doc), "192.0.2.64:1");
}

TEST(XrayFirstHop, ReadingOfATransportEntry) {
  auto entry = configyaml::ParseConfigYAML(R"(
$type: xray
requiredLegs: [b, a]
config: |
  // served
  {"outbounds":[{"tag":"b","Required":true,"protocol":"vless",
    "settings":{"vnext":[{"address":"a.example","port":443,"users":[]}]}},
   {"tag":"c","required":true,"protocol":"trojan"},{"required":true,"protocol":"trojan"}]}
)");
  ASSERT_TRUE(entry);
  auto r = xrayReadFirstHop(*entry);
  EXPECT_TRUE(r.recognised);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.firstHop, "a.example:443");
  EXPECT_EQ(r.required, (std::vector<std::string>{"a", "b", "c"}));

  auto broken = xrayReadFirstHop(*configyaml::ParseConfigYAML("{$type: xray, config: '{}'}"));
  EXPECT_TRUE(broken.recognised);
  EXPECT_EQ(broken.err.text(), "invalid xray config: xray config has no outbounds");

  EXPECT_FALSE(xrayReadFirstHop(*configyaml::ParseConfigYAML("{$type: shadowsocks, endpoint: x}")).recognised);
  EXPECT_FALSE(xrayReadFirstHop(ConfigNode("ss://x")).recognised);
}

}  // namespace
}  // namespace lumarin::config
