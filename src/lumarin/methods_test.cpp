#include "lumarin/methods.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "lumarin/client.h"
#include "support/peers.h"

namespace lumarin {
namespace {

std::string ssURL(const std::string& hostport) {
  return "ss://" + base64::encode("aes-128-gcm:pw@" + hostport, base64::Encoding::RawURL);
}

TEST(ParseTunnelConfig, NormalisesAndReportsTheFirstHop) {
  std::string url = ssURL("10.0.0.1:8388");
  struct Case {
    std::string input;
    std::string value;
  };
  Case cases[] = {
      {"  " + url + "\n", R"({"client":"{\"transport\":\")" + url + R"(\"}","firstHop":"10.0.0.1:8388"})"},
      {"{endpoint: '10.0.0.2:1', cipher: aes-256-gcm, secret: s}",
       R"({"client":"{\"transport\":{\"cipher\":\"aes-256-gcm\",\"endpoint\":\"10.0.0.2:1\",\"secret\":\"s\"}}","firstHop":"10.0.0.2:1"})"},
      {"transport: {$type: tcpudp, tcp: '" + url +
           "', udp: {$type: shadowsocks, endpoint: '10.0.0.3:1', cipher: "
           "aes-128-gcm, secret: s}}\nextra: 1",
       R"({"client":"{\"extra\":1,\"transport\":{\"$type\":\"tcpudp\",\"tcp\":\")" + url +
           R"(\",\"udp\":{\"$type\":\"shadowsocks\",\"cipher\":\"aes-128-gcm\",\"endpoint\":\"10.0.0.3:1\",\"secret\":\"s\"}}}","firstHop":""})"},
  };
  for (const auto& c : cases) {
    auto r = InvokeMethod(MethodParseTunnelConfig, c.input);
    ASSERT_EQ(r.error, nullptr) << c.input << ": " << (r.error ? r.error->text() : "");
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(ParseTunnelConfig, XrayTransportAnswersWithoutBuilding) {
  auto r = InvokeMethod(MethodParseTunnelConfig,
                        "transport:\n  $type: xray\n  requiredLegs: [b]\n  outbounds:\n"
                        "    - {tag: a, protocol: freedom}\n"
                        "    - {tag: b, protocol: trojan, settings: {servers: [{address: 192.0.2.8, port: 443}]}}\n");
  ASSERT_EQ(r.error, nullptr) << r.error->text();
  auto v = nlohmann::json::parse(r.value);
  EXPECT_EQ(v["client"],
            R"({"transport":{"$type":"xray","outbounds":[{"protocol":"freedom","tag":"a"},{"protocol":"trojan",)"
            R"("settings":{"servers":[{"address":"192.0.2.8","port":443}]},"tag":"b"}],"requiredLegs":["b"]}})");
  EXPECT_EQ(v["firstHop"], "192.0.2.8:443");
  EXPECT_EQ(v["required"], nlohmann::json::array({"b"}));
  EXPECT_EQ(r.value.substr(0, 10), R"({"client":)");

  // A document the normalization refuses is not answered by the reader.
  auto bad = InvokeMethod(MethodParseTunnelConfig, "transport: {$type: xray, config: '{}'}");
  ASSERT_NE(bad.error, nullptr);
  EXPECT_EQ(bad.error->code, "ERR_INVALID_CONFIG");
}

TEST(UplinkEndpoints, ThroughInvokeMethod) {
  auto r = InvokeMethod("UplinkEndpoints", R"({"transport":{"$type":"shadowsocks","endpoint":"192.0.2.5:53"}})");
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.value, R"({"uplinks":["192.0.2.5"],"port53":["192.0.2.5:53"],"names53":[]})");
  EXPECT_EQ(InvokeMethod("UplinkEndpoints", "not json").value, R"({"uplinks":[],"port53":[],"names53":[]})");
}

TEST(ParseTunnelConfig, ProviderErrorsAndBadInput) {
  struct Case {
    std::string input;
    const char* code;
    const char* message;
    const char* json;  // the error's JSON, or nullptr
  };
  Case cases[] = {
      {"error: {message: no access, code: 5, details: more}", "ERR_PROVIDER", "no access",
       R"({"code":"ERR_PROVIDER","message":"no access","details":{"details":"more"}})"},
      {"error: {message: gone, code: required_leg_unavailable, tag: leg-a}", "ERR_REQUIRED_ROUTE_UNAVAILABLE", "gone",
       R"({"code":"ERR_REQUIRED_ROUTE_UNAVAILABLE","message":"gone","details":{"origin":"backend","tag":"leg-a"}})"},
      {"error: {message: m, code: required_leg_unavailable, tag: 7}", "ERR_REQUIRED_ROUTE_UNAVAILABLE", "m",
       R"({"code":"ERR_REQUIRED_ROUTE_UNAVAILABLE","message":"m","details":{"origin":"backend","tag":""}})"},
      {"[1, 2]", "ERR_INVALID_CONFIG",
       "failed to parse: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]interface {}",
       nullptr},
      {"transport: x\nerror: {message: [a]}", "ERR_INVALID_CONFIG",
       "failed to parse: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string", nullptr},
      {"transport: {$type: tcpudp}", "ERR_INVALID_CONFIG", "transport must tunnel TCP traffic", nullptr},
      {"transport: .nan", "ERR_INVALID_CONFIG", "failed to normalize config: json: unsupported value: NaN", nullptr},
  };
  for (const auto& c : cases) {
    auto r = InvokeMethod(MethodParseTunnelConfig, c.input);
    ASSERT_NE(r.error, nullptr) << c.input;
    EXPECT_EQ(r.error->code, c.code) << c.input;
    EXPECT_EQ(r.error->message, c.message) << c.input;
    if (c.json) {
      EXPECT_EQ(*platerrors::MarshalJSONString(r.error), c.json);
    }
  }
}

TEST(InvokeMethod, DispatchTable) {
  auto unknown = InvokeMethod("NoSuchMethod", "");
  ASSERT_NE(unknown.error, nullptr);
  EXPECT_EQ(unknown.error->code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(unknown.error->message, "unsupported method \"NoSuchMethod\"");
  for (const char* m : {MethodCloseVPN, MethodEstablishVPN, MethodSetVPNStateChangeListener}) {
    auto r = InvokeMethod(m, "");
    ASSERT_NE(r.error, nullptr);
    EXPECT_EQ(r.error->text(), "(ERR_INTERNAL_ERROR) unsupported operation");
  }
  EXPECT_EQ(InvokeMethod("GetReconnectState", "").value, "");
  auto bad = InvokeMethod("SetReconnectPolicy", "{");
  ASSERT_NE(bad.error, nullptr);
  EXPECT_EQ(bad.error->code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(InvokeMethod("SetReconnectPolicy", R"({"probeIntervalSec": 20})").error, nullptr);
  EXPECT_EQ(InvokeMethod("CancelFetchResource", "").error, nullptr);
  auto probe = InvokeMethod("TunnelLivenessProbe", "");
  EXPECT_EQ(probe.value, "-1");
  EXPECT_EQ(probe.error, nullptr);
}

TEST(EraseServiceStorage, RemovesOnlyASafeServiceDirectory) {
  lumarin::testing::TempDir dir;
  GetBackendConfig().setDataDir(dir.path());
  std::filesystem::create_directories(dir.path() + "/services/k1");
  std::filesystem::create_directories(dir.path() + "/keep");
  for (const char* bad : {"..", ".", "../keep", "k1/../.."}) {
    auto r = InvokeMethod(MethodEraseServiceStorage, bad);
    ASSERT_NE(r.error, nullptr) << bad;
    EXPECT_NE(r.error->message.find("invalid key identifier"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/keep"));
  EXPECT_EQ(InvokeMethod(MethodEraseServiceStorage, "k1").error, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/services/k1"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/services"));
}

TEST(FetchResource, RedirectPolicy) {
  auto u = [](const char* s) { return *parseUrl(s); };
  struct Case {
    const char* first;
    int hops;  // redirects already followed
    const char* target;
    const char* err;
  };
  Case cases[] = {
      {"http://a.example/c", 0, "https://a.example/c", nullptr},
      {"http://a.example:80/c", 0, "https://A.example:443/c", nullptr},
      {"https://a.example/c", 1, "https://a.example:443/d", nullptr},
      {"https://a.example/c", 0, "https://b.example/c",
       "refused: redirect to another host (the config URL carries the access token)"},
      {"http://a.example:8080/c", 0, "https://a.example/c",
       "refused: redirect to another host (the config URL carries the access token)"},
      {"https://a.example/c", 0, "http://a.example:443/c",
       "refused: https -> http redirect (the config URL carries the access token)"},
      {"https://[::1]:8443/c", 0, "https://[::1]:8443/d", nullptr},
      {"https://a.example/c", 4, "https://a.example/e", "refused: redirect chain too long"},
      {"https://a.example/c", 3, "https://a.example/e", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<Url> via(static_cast<size_t>(c.hops) + 1, u(c.first));
    Error e = fetchRedirectPolicy(u(c.target), via);
    if (c.err)
      EXPECT_EQ(e.text(), c.err) << c.first << " -> " << c.target;
    else
      EXPECT_FALSE(e) << c.first << " -> " << c.target << ": " << e.text();
  }
}

TEST(FetchResource, RequestIDWithoutLineBreakStaysInTheURL) {
  auto r = InvokeMethod(MethodFetchResource, "__rid__:abc");
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(r.error->code, "ERR_FETCH_CONFIG_FAILURE");
  EXPECT_EQ(r.error->message, "failed to create request");
  EXPECT_EQ(
      *platerrors::MarshalJSONString(r.error),
      R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"failed to create request","details":{"url":"__rid__:abc"},"cause":{"code":"ERR_INTERNAL_ERROR","message":"parse \"__rid__:abc\": first path segment in URL cannot contain colon"}})");
}

}  // namespace
}  // namespace lumarin
