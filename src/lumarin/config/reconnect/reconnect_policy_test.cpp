#include "lumarin/config/reconnect/reconnect_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/route_log.h"
#include "support/peers.h"

namespace lumarin {
namespace {

ReconnectPolicy parsed(const std::string& text) {
  auto p = parseReconnectPolicy(text);
  EXPECT_TRUE(p) << text << ": " << p.error().text();
  return p ? p->policy : ReconnectPolicy{};
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t i = haystack.find(needle); i != std::string::npos; i = haystack.find(needle, i + 1)) ++n;
  return n;
}

TEST(ReconnectPolicy, ProbeIntervalIsUsedOnlyAboveNine) {
  const std::pair<std::string, Duration> cases[] = {
      {"{}", 30s},
      {R"({"probeIntervalSec":9})", 30s},
      {R"({"probeIntervalSec":10})", 10s},
      {R"({"probeIntervalSec":-5})", 30s},
      {R"({"probeIntervalSec":null})", 30s},
      {R"({"probeIntervalSec":9223372036854775807})", Duration::max() / 1'000'000'000 * 1'000'000'000},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_FALSE(SetReconnectPolicy(text)) << text;
    EXPECT_EQ(reconnectProbeInterval(), want) << text;
  }
}

TEST(ReconnectPolicy, FlagsAreReadFromTheRawToken) {
  struct Case {
    std::string value;  // the JSON token; empty: the key is absent
    bool trueish;
    bool falseish;
  };
  const Case cases[] = {
      {"", false, false},     {"true", true, false},     {"\"true\"", true, false},  {"1", true, false},
      {"\"1\"", true, false}, {"false", false, true},    {"\"false\"", false, true}, {"0", false, true},
      {"\"0\"", false, true}, {"\"yes\"", false, false}, {"1.0", false, false},      {"\" true\"", false, false},
      {"null", false, false}, {"[1]", false, false},     {"\"TRUE\"", false, false},
  };
  for (const auto& c : cases) {
    auto doc = [&](const std::string& key) { return c.value.empty() ? "{}" : "{\"" + key + "\":" + c.value + "}"; };
    EXPECT_EQ(parsed(doc("mirrorLocked")).mirrorLocked, c.trueish) << c.value;
    EXPECT_EQ(parsed(doc("coreFallback")).coreFallback, c.trueish) << c.value;
    EXPECT_EQ(parsed(doc("bulkProbe")).bulkProbe, c.trueish) << c.value;
    EXPECT_EQ(parsed(doc("awgLeg")).awgLegOff, c.falseish) << c.value;
    EXPECT_EQ(parsed(doc("hy2Leg")).hy2LegOff, c.falseish) << c.value;
    EXPECT_EQ(parsed(doc("legStall")).legStallOff, c.falseish) << c.value;
    EXPECT_EQ(parsed(doc("legUdpFull")).legUdpFullOff, c.falseish) << c.value;
  }
}

TEST(ReconnectPolicy, SignalsKeepOnlyWellFormedValues) {
  struct Case {
    std::string key, token, want;
  };
  const Case cases[] = {
      {"sn", "\"0123456789abcdef\"", "0123456789abcdef"},
      {"sn", "1234567890123456", ""},  // unquoted
      {"sn", "\"0123456789ABCDEF\"", ""},
      {"sn", "\"0123456789abcde\"", ""},
      {"sn", "\"\\u0030123456789abcdef\"", "0123456789abcdef"},
      {"up", "512", "512"},
      {"up", "\"512\"", "512"},
      {"up", "0", "0"},
      {"up", "1024", "1024"},
      {"up", "6", ""},
      {"up", "2048", ""},
      {"up", "512.0", ""},
      {"up", "\"0512\"", ""},
      {"up", "null", ""},
      {"ld", "64", "64"},
      {"ld", "\"0\"", "0"},
      {"ld", "65", ""},
      {"ld", "\"065\"", ""},
      {"ld", "-1", ""},
      {"ld", "true", ""},
  };
  for (const auto& c : cases) {
    ReconnectPolicy p = parsed("{\"" + c.key + "\":" + c.token + "}");
    const std::string& got = c.key == "sn" ? p.clientSn : c.key == "up" ? p.clientUp : p.clientLd;
    EXPECT_EQ(got, c.want) << c.key << "=" << c.token;
  }
}

TEST(ReconnectPolicy, NotifyHostsFromAListOrOneText) {
  EXPECT_EQ(parsed(R"({"notifyHosts":" a.example b.example;c.example ,"})").notifyHosts,
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  std::string ten = "[";
  for (int i = 0; i < 10; ++i) ten += (i ? ",\"h" : "\"h") + std::to_string(i) + "\"";
  ten += "]";
  auto hosts = parsed("{\"notifyHosts\":" + ten + "}").notifyHosts;
  ASSERT_EQ(hosts.size(), 8u);
  EXPECT_EQ(hosts.front(), "h0");
  EXPECT_EQ(hosts.back(), "h7");
  std::string h255(255, 'x'), h256(256, 'y');
  EXPECT_EQ(parsed("{\"notifyHosts\":[\" \",\"" + h256 + "\",5,\" " + h255 + " \"]}").notifyHosts,
            (std::vector<std::string>{h255}));
  EXPECT_TRUE(parsed(R"({"notifyHosts":{"a":"b"}})").notifyHosts.empty());
}

TEST(ReconnectPolicy, LegToleranceAndItsOneTimeMessage) {
  const std::string msg5001 =
      "policy: legTolerance 5001 is not an integer 0..5000 ms (or -1) — ignored (the served sibling or the default "
      "200 ms applies)";
  const std::string msgAbc =
      "policy: legTolerance abc is not an integer 0..5000 ms (or -1) — ignored (the served sibling or the default "
      "200 ms applies)";
  struct Case {
    std::string token;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"\"250\"", 250},
      {"0", 0},
      {"5000", 5000},
      {" 5001", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"-1\"", std::nullopt},
      {"-1", std::nullopt},
      {"null", std::nullopt},
      {"5001", std::nullopt},
      {"\"abc\"", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(SetReconnectPolicy(R"({"uuid":"acct-secret","proof":"proof-secret","legTolerance":)" + c.token + "}"));
    EXPECT_EQ(reconnectLegTolerance(), c.want) << c.token;
  }
  std::string log = routeLogBuffer();
  EXPECT_EQ(count(log, msg5001), 1u) << log;
  EXPECT_EQ(count(log, msgAbc), 1u) << log;
  EXPECT_EQ(count(log, "policy: legTolerance"), 2u) << log;  // "-1" and null say nothing
  EXPECT_EQ(log.find("secret"), std::string::npos);

  clearRouteLogBufferForTests();
  ASSERT_FALSE(SetReconnectPolicy(R"({"legTolerance":"123456789012345678901234567890123456"})"));
  EXPECT_NE(routeLogBuffer().find("policy: legTolerance 12345678901234567890123456789012… is not"), std::string::npos);
}

TEST(ReconnectPolicy, TextsIdentityAndChoices) {
  ReconnectPolicy p = parsed(R"({
    "reconnectEnabled": true, "doNotSendStats": true, "notifyHost": "cp.example", "uuid": "tok",
    "productCode": "FENLO", "location": "de", "userAgent": "UA", "appVersion": "1.2", "platform": "macos",
    "osVersion": "14", "deviceUuid": "dev", "ver": "v", "cid": "c", "rev": "r", "it": "i", "bc": "b", "env": "e",
    "chk": "k", "sys": "s", "proof": "pf", "proofError": "pe", "legSelect": " XRAY ", "legProbe": "Rank",
    "tz": 5, "tzOffsetMin": "x", "unknown": [1], "sessionId": " 0F8FAD5B-D9CB-469F-A165-70867728950E "})");
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(p.noStats);
  EXPECT_EQ(p.notifyHost, "cp.example");
  EXPECT_EQ(p.uuid, "tok");
  const ReconnectIdentity& id = p.identity;
  EXPECT_EQ(id.productCode + id.location + id.userAgent + id.appVersion + id.platform + id.osVersion + id.deviceUUID,
            "FENLOdeUA1.2macos14dev");
  EXPECT_EQ(id.ver + id.cid + id.rev + id.it + id.bc + id.env + id.chk + id.sys, "vcribeks");
  EXPECT_EQ(p.proof, "pf");
  EXPECT_EQ(p.proofError, "pe");
  EXPECT_EQ(p.legSelect, "xray");
  EXPECT_EQ(p.legProbe, "rank");
  EXPECT_EQ(p.sessionID, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(parsed(R"({"legSelect":"other","legProbe":"lazy "})").legSelect, "");
  EXPECT_EQ(parsed(R"({"legSelect":"glue","legProbe":"lazy "})").legProbe, "lazy");
  EXPECT_EQ(parsed(R"({"sessionId":5})").sessionID, "");
  EXPECT_EQ(parsed(R"({"uuid":"a","uuid":"b"})").uuid, "b");
}

TEST(ReconnectPolicy, WrongKindsFailLikeGoAndKeepThePolicy) {
  ASSERT_FALSE(SetReconnectPolicy(R"({"reconnectEnabled":true,"probeIntervalSec":60})"));
  const std::pair<std::string, std::string> cases[] = {
      {R"({"probeIntervalSec":"x"})",
       "json: cannot unmarshal string into Go struct field .probeIntervalSec of type int"},
      {R"({"probeIntervalSec":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field .probeIntervalSec of type int"},
      {R"({"probeIntervalSec":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field .probeIntervalSec of type int"},
      {R"({"uuid":5})", "json: cannot unmarshal number into Go struct field .uuid of type string"},
      {R"({"legSelect":["xray"]})", "json: cannot unmarshal array into Go struct field .legSelect of type string"},
      {R"({"reconnectEnabled":"true"})",
       "json: cannot unmarshal string into Go struct field .reconnectEnabled of type bool"},
      {R"({"doNotSendStats":{}})", "json: cannot unmarshal object into Go struct field .doNotSendStats of type bool"},
      {R"({"notifyHost":false,"uuid":1})",
       "json: cannot unmarshal bool into Go struct field .notifyHost of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type reconnectPolicy"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type reconnectPolicy"},
      {R"({"reconnectEnabled":false,})", "invalid character '}' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    Error e = SetReconnectPolicy(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e.text(), want);
    EXPECT_TRUE(reconnectEnabled()) << text;
    EXPECT_EQ(reconnectProbeInterval(), 60s) << text;
  }
  // A null document is a valid, empty policy.
  ASSERT_FALSE(SetReconnectPolicy(" null "));
  EXPECT_FALSE(reconnectEnabled());
}

TEST(ReconnectPolicy, PolicyFileIsAppliedWhenReadableAndNotEmpty) {
  testing::TempDir dir;
  std::string path = dir.file("reconnectPolicy.json");
  applyReconnectPolicyFile();  // no path yet
  SetReconnectPolicyPath(path);
  EXPECT_EQ(reconnectPolicyPath(), path);
  applyReconnectPolicyFile();  // missing file
  EXPECT_FALSE(reconnectEnabled());

  testing::writeFile(path, R"({"reconnectEnabled":true,"probeIntervalSec":15})");
  applyReconnectPolicyFile();
  EXPECT_TRUE(reconnectEnabled());
  EXPECT_EQ(reconnectProbeInterval(), 15s);

  for (const char* content : {"", "{\"probeIntervalSec\":", "{\"probeIntervalSec\":\"20\"}"}) {
    testing::writeFile(path, content);
    applyReconnectPolicyFile();
    EXPECT_EQ(reconnectProbeInterval(), 15s) << content;
  }
}

TEST(ConfigSessionIDOf, AcceptsOnlyVersion4UUIDs) {
  const std::pair<std::string, std::string> cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"\t0F8FAD5B-D9CB-469F-B165-70867728950E\n", "0F8FAD5B-D9CB-469F-B165-70867728950E"},
      {"0f8fad5b-d9cb-469f-8165-70867728950e", "0f8fad5b-d9cb-469f-8165-70867728950e"},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", ""},  // version 1
      {"0f8fad5b-d9cb-469f-c165-70867728950e", ""},  // wrong variant
      {"0f8fad5b-d9cb-469f-a165-70867728950", ""},   // short
      {"0f8fad5bd-9cb-469f-a165-70867728950e", ""},  // dash misplaced
      {"0f8fad5b-d9cb-469f-a165-70867728950g", ""},  // not hex
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ConfigSessionIDOf(in), want) << in;
}

}  // namespace
}  // namespace lumarin
