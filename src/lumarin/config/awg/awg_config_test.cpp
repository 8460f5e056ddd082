#include "lumarin/config/awg/awg_config.h"

#include <gtest/gtest.h>

#include "lumarin/config/awg/awg_test_support.h"

namespace lumarin::config {
namespace {

using namespace awgtest;
using configyaml::ConfigNode;

// The body of a section as YAML (inline or in `config`) and as JSON, with
// %PRIV% and %PUB% standing for the keys.
std::string withKeys(std::string text) {
  auto put = [&](const std::string& from, const std::string& to) {
    for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  };
  put("%PRIV%", keyB64(1));
  put("%PUB%", keyB64(2));
  return text;
}

const char* kYamlBody = R"(privateKey: %PRIV%
address: [10.8.0.2/32, 'fd00::2/128']
dns: [10.8.0.1]
mtu: 1380
jc: 4
jmin: 40
jmax: 70
s1: 15
s2: 18
s3: 20
s4: 24
h1: 1234567
h2: '100-200'
i1: '<b 0xf6ab3267fa><r 12>'
contentPaddingAddition: 3
rekeyTimeout: '7'
randomTrailers: false
uapi: {jitter_ms: 5, mode: ' fast '}
peers:
  - publicKey: %PUB%
    endpoint: awg.test:51820
    allowedIps: [0.0.0.0/0, '::/0']
    persistentKeepalive: 25
    uapi: {weight: 2.5}
)";

const char* kJsonBody = R"({"privateKey": "%PRIV%", "address": ["10.8.0.2/32", "fd00::2/128"], "dns": ["10.8.0.1"],
 "mtu": 1380, "jc": 4, "jmin": 40, "jmax": 70, "s1": 15, "s2": 18, "s3": 20, "s4": 24,
 "h1": 1234567, "h2": "100-200", "i1": "<b 0xf6ab3267fa><r 12>", "contentPaddingAddition": 3,
 "rekeyTimeout": "7", "randomTrailers": false, "uapi": {"jitter_ms": 5, "mode": " fast "},
 "peers": [{"publicKey": "%PUB%", "endpoint": "awg.test:51820", "allowedIps": ["0.0.0.0/0", "::/0"],
            "persistentKeepalive": 25, "uapi": {"weight": 2.5}}]})";

// The node of an `awg` transport whose section is given as text.
ConfigNode withConfigText(const std::string& text) {
  return ConfigNode(ConfigNode::Map{{"$type", ConfigNode("awg")}, {"config", ConfigNode(text)}});
}

Result<AWGConfig> parseYaml(const std::string& text) { return parseAWGConfig(yaml(withKeys(text))); }

TEST(AWGConfig, InlineJsonTextAndYamlTextGiveTheSameRecord) {
  AWGConfig want;
  want.privateKey = keyB64(1);
  want.address = {"10.8.0.2/32", "fd00::2/128"};
  want.dns = {"10.8.0.1"};
  want.mtu = 1380;
  want.jc = 4, want.jmin = 40, want.jmax = 70;
  want.s1 = 15, want.s2 = 18, want.s3 = 20, want.s4 = 24;
  want.h1 = "1234567";
  want.h2 = "100-200";
  want.i1 = "<b 0xf6ab3267fa><r 12>";
  want.contentPaddingAddition = "3";
  want.rekeyTimeout = "7";
  want.randomTrailers = false;
  want.uapi = {{"jitter_ms", ConfigNode(int64_t{5})}, {"mode", ConfigNode(" fast ")}};
  AWGPeer p;
  p.publicKey = keyB64(2);
  p.endpoint = "awg.test:51820";
  p.allowedIps = {"0.0.0.0/0", "::/0"};
  p.persistentKeepalive = "25";
  p.uapi = {{"weight", ConfigNode(2.5)}};
  want.peers = {p};

  auto inlineCfg = parseAWGConfig(yaml("$type: awg\nblockUDP: true\nlocation: x\n" + withKeys(kYamlBody)));
  auto jsonCfg = parseAWGConfig(withConfigText(withKeys(kJsonBody)));
  auto yamlCfg = parseAWGConfig(withConfigText(withKeys(kYamlBody)));
  auto jsonAsNode = parseAWGConfig(yaml(withKeys(kJsonBody)));  // a JSON map is YAML too
  for (const auto* r : {&inlineCfg, &jsonCfg, &yamlCfg, &jsonAsNode}) {
    ASSERT_TRUE(*r) << r->error().text();
    EXPECT_EQ(**r, want);
  }
}

TEST(AWGConfig, SectionSource) {
  struct Case {
    ConfigNode node;
    std::string json;  // awgConfigToJSON, or the error's text
    bool ok;
  };
  const Case cases[] = {
      // Inline: only the interface keys, wrapper and stray keys dropped.
      {yaml("{$type: awg, jc: 4, blockUDP: true, stray: 1, private_key: k, peers: [{x: 1}], config: '  '}"),
       R"({"jc":4,"peers":[{"x":1}],"private_key":"k"})", true},
      {yaml("{}"), "{}", true},
      {yaml("{jc: .nan}"), "json: unsupported value: NaN", false},
      // Text: JSON as given (trimmed), YAML encoded as JSON.
      {withConfigText("\n {\"jc\": 4, \"x\": [1.50]} \n"), R"({"jc": 4, "x": [1.50]})", true},
      {withConfigText("jc: 4\nh1: x"), R"({"h1":"x","jc":4})", true},
      {withConfigText("[1, 2]"), "[1,2]", true},
      {withConfigText("a: [1"), "parse awg YAML string: ", false},
      {ConfigNode(ConfigNode::Map{{"config", ConfigNode(int64_t{5})}, {"jc", ConfigNode(int64_t{3})}}), R"({"jc":3})",
       true},
  };
  for (const auto& c : cases) {
    auto r = awgConfigToJSON(c.node);
    ASSERT_EQ(bool(r), c.ok) << c.node.goValueText();
    if (c.ok)
      EXPECT_EQ(*r, c.json);
    else
      EXPECT_TRUE(r.error().text().starts_with(c.json)) << r.error().text();
  }
}

// Everything parseAWGConfig reports before validation, each through the
// JSON text form so that value kinds are exact.
TEST(AWGConfig, SourceCoercionAndDecodingErrors) {
  const std::string base =
      R"("privateKey":"%PRIV%","address":["10.8.0.2"],"peers":[{"publicKey":"%PUB%","endpoint":"awg.test:1"}])";
  auto doc = [&](const std::string& extra) { return withKeys("{" + base + (extra.empty() ? "" : "," + extra) + "}"); };
  const std::string into = "invalid awg config: json: cannot unmarshal ";
  struct Case {
    std::string text;  // the `config` text
    std::string want;
  };
  const Case cases[] = {
      {"{bad", "awg config is not a JSON object: invalid character 'b' looking for beginning of object key string"},
      {"{\"jc\": 1} x", "awg config is not a JSON object: invalid character 'x' after top-level value"},
      {"{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
       "awg config is not a JSON object: exceeded max depth of 1000"},
      {"{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}", "awg config has no privateKey"},
      {"privateKey: [", "parse awg YAML string: yaml: line 1: end of sequence flow not found"},
      {"[1]", into + "array into Go value of type config.awgConfig"},
      {"\"text\"", into + "string into Go value of type config.awgConfig"},
      {"null", "awg config has no privateKey"},
      {doc(R"("jc":"four")"), "awg jc=\"four\" is not an integer"},
      {doc(R"("mtu":" 12x ")"), "awg mtu=\"12x\" is not an integer"},
      {doc(R"("s2":"99999999999999999999")"), "awg s2=\"99999999999999999999\" is not an integer"},
      {doc(R"("randomTrailers":"yes")"), "awg randomTrailers=\"yes\" is not a boolean (true/false)"},
      {doc(R"("disableCookies":" maybe ")"), "awg disableCookies=\" maybe \" is not a boolean (true/false)"},
      {doc(R"("jc":"x","randomTrailers":"yes")"), "awg jc=\"x\" is not an integer"},
      {doc(R"("randomTrailers":"no","disableCookies":"x")"), "awg randomTrailers=\"no\" is not a boolean (true/false)"},
      {doc(R"("jc":5.5)"), into + "number 5.5 into Go struct field awgConfig.jc of type int"},
      {doc(R"("JC":"4")"), into + "string into Go struct field awgConfig.jc of type int"},
      {doc(R"("JC":1e3)"), into + "number 1e3 into Go struct field awgConfig.jc of type int"},
      {doc(R"("randomTrailers":1)"), into + "number into Go struct field awgConfig.randomTrailers of type bool"},
      {doc(R"("address":"10.8.0.2")"), into + "string into Go struct field awgConfig.address of type []string"},
      {doc(R"("dns":[1])"), into + "number into Go struct field awgConfig.dns of type string"},
      {doc(R"("i1":{"a":1})"), into + "object into Go struct field awgConfig.i1 of type string"},
      {doc(R"("uapi":[1])"), into + "array into Go struct field awgConfig.uapi of type map[string]interface {}"},
      {doc(R"("uapi":{"x":[1e999]})"), into + "number 1e999 into Go struct field awgConfig.uapi of type float64"},
      {withKeys(R"({"privateKey":"%PRIV%","address":["10.8.0.2"],"peers":"x"})"),
       into + "string into Go struct field awgConfig.peers of type []config.awgPeer"},
      {withKeys(R"({"privateKey":"%PRIV%","address":["10.8.0.2"],"peers":[true]})"),
       into + "bool into Go struct field awgConfig.peers of type config.awgPeer"},
      {withKeys(R"({"privateKey":"%PRIV%","address":["10.8.0.2"],"peers":[{"allowed_ips":"0.0.0.0/0"}]})"),
       into + "string into Go struct field awgPeer.peers.allowedIps of type []string"},
      {withKeys(R"({"privateKey":"%PRIV%","address":["10.8.0.2"],"peers":[{"endpoint":7}]})"),
       into + "number into Go struct field awgPeer.peers.endpoint of type string"},
      // Type errors come in key order: "address" before "dns".
      {doc(R"("dns":"x","address":"y")"), into + "string into Go struct field awgConfig.address of type []string"},
      // Validation runs last.
      {doc(R"("jc":"129","jmin":1,"jmax":2)"),
       "awg jc=129 is more than 128, AmneziaWG's documented maximum (1 <= Jc <= 128): the device builds that many "
       "junk datagrams, puts the set i1-i5 in front of them, and sends them all ahead of every handshake initiation"},
  };
  for (const auto& c : cases) {
    auto r = parseAWGConfig(withConfigText(c.text));
    ASSERT_FALSE(r) << c.text.substr(0, 200);
    EXPECT_EQ(r.error().text(), c.want) << c.text.substr(0, 200);
  }
}

TEST(AWGConfig, ScalarCoercionAndFlexibleText) {
  const std::string base =
      R"("privateKey":"%PRIV%","address":["10.8.0.2"],"peers":[{"publicKey":"%PUB%","endpoint":"awg.test:1"}])";
  struct Case {
    std::string extra;
    std::function<void(AWGConfig&)> want;  // applied to the record without extra
  };
  const Case cases[] = {
      {R"("jc":"4","jmin":" 10 ","jmax":"+20")", [](AWGConfig& c) { c.jc = 4, c.jmin = 10, c.jmax = 20; }},
      {R"("jc":" ","s1":"","mtu":"")", [](AWGConfig&) {}},
      {R"("jc":null,"s1":null)", [](AWGConfig&) {}},
      {R"("mtu":"1420","s4":"0")", [](AWGConfig& c) { c.mtu = 1420, c.s4 = 0; }},
      {R"("jc":4.0,"jmin":1e1,"jmax":2E1)", [](AWGConfig& c) { c.jc = 4, c.jmin = 10, c.jmax = 20; }},
      {R"("s1":-0.0)", [](AWGConfig& c) { c.s1 = 0; }},
      {R"("randomTrailers":"TRUE","disableCookies":" 0 ")",
       [](AWGConfig& c) { c.randomTrailers = true, c.disableCookies = false; }},
      {R"("randomTrailers":"1","disableCookies":"False")",
       [](AWGConfig& c) { c.randomTrailers = true, c.disableCookies = false; }},
      {R"("randomTrailers":" ","disableCookies":true)", [](AWGConfig& c) { c.disableCookies = true; }},
      // Flexible text keeps a bare token's literal text.
      {R"("h1":1234567890123456789,"h2":1.50,"h3":"7-9","h4":null)",
       [](AWGConfig& c) { c.h1 = "1234567890123456789", c.h2 = "1.50", c.h3 = "7-9"; }},
      {R"("rekeyAfterTime":true,"keepaliveTimeout":[1,"<a>"],"rejectAfterTime":{"b":1,"a":2})",
       [](AWGConfig& c) {
         c.rekeyAfterTime = "true", c.keepaliveTimeout = R"([1,"\u003ca\u003e"])",
         c.rejectAfterTime = R"({"a":2,"b":1})";
       }},
      // Aliases, through maps and lists, but not inside uapi.
      {R"("rekey_timeout":"5","max_handshake_attempts":3,"random_trailers":"true","uapi":{"public_key":"x"})",
       [](AWGConfig& c) {
         c.rekeyTimeout = "5", c.maxHandshakeAttempts = "3", c.randomTrailers = true;
         c.uapi = {{"public_key", ConfigNode("x")}};
       }},
      // The JSON key wins over its alias; letter case does not matter.
      {R"("rekeyTimeout":"1","rekey_timeout":"2","MaxHandshakeAttempts":"4","DNS":["10.0.0.1"])",
       [](AWGConfig& c) { c.rekeyTimeout = "1", c.maxHandshakeAttempts = "4", c.dns = {"10.0.0.1"}; }},
      // Numbers in passthrough maps: integers stay integers, others are floats.
      {R"("uapi":{"a":5,"b":-2,"c":0.25,"d":12345678901234567890,"e":true,"f":null})",
       [](AWGConfig& c) {
         c.uapi = {{"a", ConfigNode(int64_t{5})}, {"b", ConfigNode(int64_t{-2})},
                   {"c", ConfigNode(0.25)},       {"d", ConfigNode(12345678901234567890.0)},
                   {"e", ConfigNode(true)},       {"f", ConfigNode()}};
       }},
  };
  auto plain = parseAWGConfig(withConfigText(withKeys("{" + base + "}")));
  ASSERT_TRUE(plain) << plain.error().text();
  for (const auto& c : cases) {
    auto r = parseAWGConfig(withConfigText(withKeys("{" + base + "," + c.extra + "}")));
    ASSERT_TRUE(r) << c.extra << ": " << r.error().text();
    AWGConfig want = *plain;
    c.want(want);
    EXPECT_EQ(*r, want) << c.extra;
  }
}

TEST(AWGConfig, PeerAliasesAndClamping) {
  auto r = parseYaml(R"(private_key: %PRIV%
address: [10.8.0.2]
peers:
  - public_key: %PUB%
    preshared_key: %PUB%
    endpoint: '[fd00::1]:51820'
    allowed_ips: [10.0.0.0/8]
    persistent_keepalive_interval: 15
    uapi: {allowed_ips: keep}
)");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->peers.size(), 1u);
  const AWGPeer& p = r->peers[0];
  EXPECT_EQ(r->privateKey, keyB64(1));
  EXPECT_EQ(p.publicKey, keyB64(2));
  EXPECT_EQ(p.presharedKey, keyB64(2));
  EXPECT_EQ(p.allowedIps, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(p.persistentKeepalive, "15");
  EXPECT_EQ(p.uapi.count("allowed_ips"), 1u);

  // Whole numbers beyond 64 bits are clamped so that the range rules name them.
  const std::pair<const char*, const char*> clamps[] = {
      {"1e19", "awg jc=9223372036854775807 is out of range (0-4294967295)"},
      {"9223372036854775808", "awg jc=9223372036854775807 is out of range (0-4294967295)"},
      {"1e999", "awg jc=9223372036854775807 is out of range (0-4294967295)"},
      {"-1e19", "awg jc=-9223372036854775808 is out of range (0-4294967295)"},
      {"-1e999", "awg jc=-9223372036854775808 is out of range (0-4294967295)"},
  };
  for (auto [jc, want] : clamps) {
    auto c = parseYaml(std::string("config: '{\"privateKey\":\"%PRIV%\",\"address\":[\"10.8.0.2\"],") +
                       "\"peers\":[{\"publicKey\":\"%PUB%\",\"endpoint\":\"h:1\"}],\"jc\":" + jc + "}'");
    ASSERT_FALSE(c) << jc;
    EXPECT_EQ(c.error().text(), want) << jc;
  }
}

TEST(AWGConfig, UnknownKeys) {
  struct Case {
    ConfigNode node;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {yaml("{$type: awg, stray: 1, blockUDP: true, EXITIP: x, exitIp: y, location: l, spread: true, allowPQ: true, "
            "private_key: k, rekey_timeout: 5, public_key: misplaced, jc: 4, "
            "peers: [{publicKey: k, extra: 1, allowed_ips: [], private_key: k}, 5, {zz: 1}]}"),
       {"peers[0].extra", "peers[2].zz", "stray"}},
      {yaml("{$type: awg, config: '{\"jc\":1,\"blockUDP\":true,\"rekey_timeout\":1,\"peers\":[{\"bad\":1}]}', "
            "stray: 1}"),
       {"blockUDP", "peers[0].bad"}},
      {withConfigText("jc: 1\nZeta: 2\nalpha: 3"), {"Zeta", "alpha"}},
      {yaml("{config: '{broken'}"), {}},
      {yaml("{config: '[1]'}"), {}},
      {yaml("{}"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(awgUnknownKeys(c.node), c.want) << c.node.goValueText();
}

TEST(AWGConfig, KeyTables) {
  EXPECT_EQ(awgInterfaceKeys().size(), 41u);
  EXPECT_EQ(awgWrapperKeys().size(), 11u);
  EXPECT_EQ(awgPeerKeys().size(), 6u);
  EXPECT_EQ(awgAliases().size(), 15u);
  EXPECT_EQ(awgDeviceKeys().size(), 38u);
  // Every alias names a key of the interface or the peer table.
  for (const auto& [alias, key] : awgAliases()) {
    bool known = false;
    for (auto k : awgInterfaceKeys()) known = known || k == key;
    for (auto k : awgPeerKeys()) known = known || k == key;
    EXPECT_TRUE(known) << alias;
  }
  EXPECT_TRUE(isAWGDeviceKey("listen_port"));
  EXPECT_TRUE(isAWGDeviceKey("protocol_version"));
  EXPECT_FALSE(isAWGDeviceKey("jitter"));
  EXPECT_FALSE(isAWGDeviceKey("privateKey"));
}

}  // namespace
}  // namespace lumarin::config
