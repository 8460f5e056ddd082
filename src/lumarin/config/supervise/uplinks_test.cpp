#include <gtest/gtest.h>

#include "base/base64.h"
#include "lumarin/config/supervise/uplink_announce.h"
#include "lumarin/config/supervise/uplink_walk.h"

namespace lumarin::config {
namespace {

std::string ssBase64(const std::string& userAtHost, base64::Encoding enc = base64::Encoding::Std) {
  return "ss://" + base64::encode(userAtHost, enc);
}

TEST(Uplinks, Summaries) {
  struct Case {
    std::string name;
    std::string config;
    std::string want;
  };
  std::string many = "[";
  for (int i = 1; i <= 70; ++i) many += R"({"address":"10.0.0.)" + std::to_string(i) + R"(","port":443},)";
  many += R"({"address":"10.0.1.5","port":53},{"server":"10.0.1.3"}])";
  std::string manyWant = R"({"uplinks":["10.0.1.3","10.0.1.5")";
  for (int i = 1; i <= 62; ++i) manyWant += ",\"10.0.0." + std::to_string(i) + "\"";
  manyWant += R"(],"port53":["10.0.1.3:53","10.0.1.5:53"],"names53":[]})";
  // The root object is depth 0 and its member depth 1: 39 lists put the
  // endpoint at depth 40, the last one walked.
  std::string deep = R"({"address":"192.0.2.90","port":443})";
  for (int i = 0; i < 39; ++i) deep = "[" + deep + "]";
  std::string tooDeep = "[" + deep + "]";
  const std::string xrayConfig =
      Json(
          "// served\n"
          R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.4","port":53,"users":[]}]}},)"
          R"({"protocol":"trojan","settings":{"servers":[{"address":"Proxy.Example.com","port":53}]}},)"
          R"({"protocol":"freedom","settings":{"redirect":"192.0.2.99:53"}}],)"
          R"("dns":{"servers":[{"address":"8.8.8.8","port":53}]}})")
          .dump();

  const Case cases[] = {
      {"shadowsocks link in base64 on port 53", R"({"transport":")" + ssBase64("aes-128-gcm:pw@192.0.2.1:53") + R"("})",
       R"({"uplinks":["192.0.2.1"],"port53":["192.0.2.1:53"],"names53":[]})"},
      {"server_ports range with a colon",
       R"({"transport":{"$type":"singbox","outbounds":[{"type":"hysteria2","server":"198.51.100.5",
          "server_ports":["50:60"],"password":"x"},{"type":"direct","server":"192.0.2.70"}]}})",
       R"({"uplinks":["198.51.100.5"],"port53":["198.51.100.5:53"],"names53":[]})"},
      {"freedom contributes nothing",
       R"({"outbounds":[{"protocol":"freedom","settings":{"address":"192.0.2.9","port":80}},
          {"protocol":" Blackhole ","address":"192.0.2.10","port":1}]})",
       R"({"uplinks":[],"port53":[],"names53":[]})"},
      {"websocket URLs", R"({"a":{"$type":"websocket","url":"wss://192.0.2.7/x"},"b":{"$type":"WebSocket",
          "url":"ws://192.0.2.8:8080/"},"c":{"$type":"websocket","url":"wss://ws.example.com/path"},
          "d":{"$type":"websocket","url":"ftp://192.0.2.11/"}})",
       R"({"uplinks":["192.0.2.11","192.0.2.7","192.0.2.8"],"port53":["192.0.2.11:53"],"names53":[]})"},
      {"more than 64", R"({"outbounds":)" + many + "}", manyWant},
      {"xray node through normalization",
       R"({"transport":{"$type":"xray","legSelect":"glue","config":)" + xrayConfig + "}}",
       R"({"uplinks":["203.0.113.4"],"port53":["203.0.113.4:53"],"names53":["proxy.example.com:53"]})"},
      {"xray node with inline sections", R"({"transport":{"$type":"xray","outbounds":[{"protocol":"trojan",
          "settings":{"servers":[{"address":"192.0.2.21","port":443}]}}],"dns":{"servers":["192.0.2.22"]},
          "extra":{"endpoint":"192.0.2.23:443"}}})",
       R"({"uplinks":["192.0.2.21","192.0.2.23"],"port53":[],"names53":[]})"},
      {"address forms", R"({"outbounds":[{"endpoint":"[::ffff:192.0.2.44]:443"},{"endpoint":"[2001:db8::1]:443"},
          {"endpoint":"0.0.0.0:1"},{"endpoint":"224.0.0.1:1"},{"endpoint":"240.0.0.1:1"},{"address":"192.0.2.50"},
          {"address":"192.0.2.51:99999"},{"address":" [192.0.2.52] ","port":"443"},{"server":"a b.example"},
          {"server":"localhost"},{"server":"user@x.example"},{"server":"n.example","server_port":8443,"port":53}]})",
       R"({"uplinks":["192.0.2.50","192.0.2.51","192.0.2.44","192.0.2.52"],
          "port53":["192.0.2.50:53","192.0.2.51:53"],"names53":[]})"},
      {"never-walked sections",
       R"({"dns":{"servers":[{"address":"192.0.2.60","port":53}]},"Route":{"x":{"server":"192.0.2.61"}},
          "inbounds":[{"address":"192.0.2.62","port":1}],"outbounds":[{"protocol":"vless","rules":[{"address":"192.0.2.63","port":1}]}]})",
       R"({"uplinks":[],"port53":[],"names53":[]})"},
      {"port range in a protocol object", R"({"outbounds":[{"protocol":"hysteria","settings":{"address":"192.0.2.64",
          "port":443},"streamSettings":{"finalmask":{"quicParams":{"udpHop":{"ports":"20000-30000,x"}}}}}]})",
       R"({"uplinks":["192.0.2.64"],"port53":["192.0.2.64:53"],"names53":[]})"},
      {"nested config text",
       R"({"transport":{"$type":"other","config":" /* c */ {\"server\":\"192.0.2.80\",\"server_port\":443}"}})",
       R"({"uplinks":["192.0.2.80"],"port53":[],"names53":[]})"},
      {"depth 40 is walked", R"({"x":)" + deep + "}", R"({"uplinks":["192.0.2.90"],"port53":[],"names53":[]})"},
      {"deeper is not", R"({"x":)" + tooDeep + "}", R"({"uplinks":[],"port53":[],"names53":[]})"},
      {"YAML is not read", "transport: " + ssBase64("aes-128-gcm:pw@192.0.2.1:53"),
       R"({"uplinks":[],"port53":[],"names53":[]})"},
  };
  for (const auto& c : cases) {
    std::string got = UplinkEndpoints(c.config);
    EXPECT_EQ(Json::parse(got), Json::parse(c.want)) << c.name << ": " << got;
  }
  EXPECT_EQ(UplinkEndpoints("{}"), R"({"uplinks":[],"port53":[],"names53":[]})");
}

TEST(Uplinks, PortValuesReaching53) {
  struct Case {
    std::string spec;
    bool want;
  };
  const Case cases[] = {{"53", true},
                        {"53.0", true},
                        {"443", false},
                        {"[80,53]", true},
                        {"[80,443]", false},
                        {"[]", false},
                        {R"("53")", true},
                        {R"("80")", false},
                        {R"("50:60")", true},
                        {R"("50-52,54-60")", false},
                        {R"("abc")", true},
                        {R"("80,")", true},
                        {R"("1000-2000,x")", true},
                        {R"(["50-60"])", true},
                        {"true", false},
                        {"{}", false}};
  for (const auto& c : cases) EXPECT_EQ(uplinkPortSpecReaches53(Json::parse(c.spec)), c.want) << c.spec;
}

TEST(Uplinks, ShadowsocksLinks) {
  struct Case {
    std::string link;
    std::string host;  // empty: not a link
    std::optional<int> port;
  };
  const Case cases[] = {
      {ssBase64("aes-128-gcm:pw@192.0.2.1:53"), "192.0.2.1", 53},
      {ssBase64("chacha20-ietf-poly1305:p/w@host.example:8388", base64::Encoding::RawURL) + "#name", "host.example",
       8388},
      {ssBase64("aes-256-gcm:a@b@192.0.2.3:443", base64::Encoding::RawStd) + "/?plugin=x", "192.0.2.3", 443},
      {"ss://YWVzLTEyOC1nY206cHc@192.0.2.2:8388#tag", "192.0.2.2", 8388},
      {"SS://YWVzLTEyOC1nY206cHc@[2001:db8::2]:0", "2001:db8::2", std::nullopt},
      {ssBase64("m:p@host.example:0"), "host.example", std::nullopt},
      {"ss://!!!", "", std::nullopt},
      {ssBase64("no port here"), "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hp = uplinkShadowsocksLink(c.link);
    if (c.host.empty()) {
      EXPECT_FALSE(hp) << c.link;
      continue;
    }
    ASSERT_TRUE(hp) << c.link;
    EXPECT_EQ(hp->host, c.host) << c.link;
    EXPECT_EQ(hp->port, c.port) << c.link;
  }
}

TEST(Uplinks, AwgPeersInlineOrAsConfigText) {
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {
      // Inline: the peer's endpoint; the interface keys (dns, address) are
      // not servers the device dials.
      {R"({"transport":{"$type":"awg","privateKey":"k","address":["10.8.0.2/32"],"dns":["10.8.0.1"],
          "peers":[{"publicKey":"p","endpoint":"198.51.100.7:51820"}],"blockUDP":true}})",
       R"({"uplinks":["198.51.100.7"],"port53":[],"names53":[]})"},
      // As JSON text under "config", a peer on port 53 by name.
      {R"({"transport":{"$type":"awg","config":"{\"peers\":[{\"endpoint\":\"VPN.example:53\"}]}"}})",
       R"({"uplinks":[],"port53":[],"names53":["vpn.example:53"]})"},
      // As YAML text; two peers, the one reached on 53 listed first.
      {R"({"transport":{"$type":"awg","config":"peers:\n  - endpoint: 203.0.113.9:53\n  - endpoint: 192.0.2.4:51820\n"}})",
       R"({"uplinks":["203.0.113.9","192.0.2.4"],"port53":["203.0.113.9:53"],"names53":[]})"},
      // Not an AmneziaWG document: nothing from the peers, nothing invented.
      {R"({"transport":{"$type":"awg","config":"[1,2"}})", R"({"uplinks":[],"port53":[],"names53":[]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Json::parse(UplinkEndpoints(c.config)), Json::parse(c.want)) << c.config;
}

TEST(Uplinks, SingboxOutboundsInlineOrAsConfigText) {
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {
      // Inline: the outbounds' servers; a port-hopping range 50:60 reaches 53.
      {R"({"transport":{"$type":"singbox","outbounds":[{"type":"direct","tag":"direct"},
          {"type":"hysteria2","tag":"h","server":"198.51.100.8","server_port":443,"server_ports":["50:60"]},
          {"type":"vless","tag":"v","server":"192.0.2.9","server_port":443}],"blockQUIC":true}})",
       R"({"uplinks":["198.51.100.8","192.0.2.9"],"port53":["198.51.100.8:53"],"names53":[]})"},
      // As YAML text under "config".
      {R"({"transport":{"$type":"singbox","config":"outbounds:\n  - type: trojan\n    server: 203.0.113.5\n    server_port: 53\n"}})",
       R"({"uplinks":["203.0.113.5"],"port53":["203.0.113.5:53"],"names53":[]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Json::parse(UplinkEndpoints(c.config)), Json::parse(c.want)) << c.config;
}

TEST(Uplinks, ConvertersAreAnExtensionPoint) {
  // A core converter sees the node, its document is walked, and the node's
  // own top-level keys are not walked again.
  UplinkConverters converters = defaultUplinkConverters();
  converters["awg"] = UplinkConverter{
      [](const Json& node) -> std::optional<Json> {
        return Json{{"peers", {{{"endpoint", node.value("Endpoint", std::string())}}}}, {"address", "192.0.2.200"}};
      },
      {"Endpoint"},
      true};
  std::string got = UplinkEndpoints(
      R"({"transport":{"$type":"awg","Endpoint":"192.0.2.100:51820","extra":{"server":"192.0.2.101","port":53}}})",
      converters);
  EXPECT_EQ(Json::parse(got),
            Json::parse(R"({"uplinks":["192.0.2.101","192.0.2.100"],"port53":["192.0.2.101:53"],"names53":[]})"));
}

}  // namespace
}  // namespace lumarin::config

namespace lumarin::config {
namespace {

TEST(Uplinks, AnnouncementOnlyWithAHook) {
  UplinkAnnouncer silent(UplinkAnnounceDeps{});
  EXPECT_EQ(silent.announce(R"({"server":"192.0.2.1","server_port":443})").count(), 0);

  std::vector<std::string> hooked, logged;
  UplinkAnnounceDeps deps;
  deps.hook = [&](const std::string& line) { hooked.push_back(line); };
  deps.log = [&](const std::string& line) { logged.push_back(line); };
  deps.settle = std::chrono::milliseconds(250);
  UplinkAnnouncer a(deps);
  EXPECT_EQ(a.announce(R"([{"server":"192.0.2.9","server_port":443},{"server":"192.0.2.10","server_port":443}])"),
            std::chrono::milliseconds(250));
  EXPECT_EQ(a.announce(R"({"server":"192.0.2.9","server_port":443})"), std::chrono::milliseconds(0));
  EXPECT_EQ(a.announce(R"({"endpoint":"192.0.2.2:53"})"), std::chrono::milliseconds(250));
  EXPECT_EQ(a.announce(""), std::chrono::milliseconds(0));
  EXPECT_EQ(hooked, (std::vector<std::string>{"[zq-uplinks] 192.0.2.10,192.0.2.9",
                                              "[zq-uplinks] 192.0.2.10,192.0.2.2,192.0.2.9"}));
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "uplinks: the config about to be dialled names 2 new server address(es) (192.0.2.9, 192.0.2.10) - "
                "handed to the Windows :53 exemption first",
                "uplinks: the config about to be dialled names 1 new server address(es) (192.0.2.2) - handed to the "
                "Windows :53 exemption first"}));
}

}  // namespace
}  // namespace lumarin::config
