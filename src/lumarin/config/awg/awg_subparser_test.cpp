// The `awg` sub-parser without a peer: parse-only builds (the device is
// built and closed at once, nothing is retained or registered), hostile
// documents, endpoint resolution through the pre-tunnel resolver with the
// last-known address, passthrough keys, the route selection block.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/route_log.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/awg/awg_key_registry.h"
#include "lumarin/config/awg/awg_test_support.h"
#include "lumarin/config/awg/awg_transport_install.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin::config {
namespace {

using namespace awgtest;

nlohmann::json baseDoc() {
  return {{"privateKey", keyB64(1)},
          {"address", {"10.8.0.2/32"}},
          {"peers", {{{"publicKey", keyB64(2)}, {"endpoint", "192.0.2.1:51820"}}}}};
}

class AWGSubParser : public ::testing::Test {
 protected:
  void SetUp() override { clearRouteLogBufferForTests(); }
  void TearDown() override {
    blockOn(drainInstanceCloses());
    Runtime::get().resetForTests();
    clearRouteLogBufferForTests();
  }
  // The resolver answers from `answers` (empty: nothing) and counts calls.
  AWGTransportDeps deps() {
    AWGTransportDeps d;
    d.build.resolve = [this](Context, std::string host) -> Task<std::string> {
      ++resolved_;
      auto it = answers_.find(host);
      std::string a = it == answers_.end() ? std::string() : it->second;
      return [](std::string a) -> Task<std::string> { co_return a; }(a);
    };
    return d;
  }
  Result<TransportPairPtr> parseOnly(const nlohmann::json& doc) {
    auto node = configyaml::ParseConfigYAML(doc.dump());
    if (!node) return fail(node.error());
    return blockOn(parseAWGTransport(SetParseOnly({}), *node, deps()));
  }

  std::map<std::string, std::string> answers_;
  int resolved_ = 0;
};

TEST_F(AWGSubParser, AParseOnlyBuildKeepsNothingRunning) {
  auto pair = parseOnly(baseDoc());
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ((*pair)->streamDialer->info.firstHop, "192.0.2.1:51820");
  EXPECT_EQ((*pair)->packetListener->info.connType, ConnType::Tunneled);
  EXPECT_FALSE(retainedInstance());
  EXPECT_FALSE(liveTransport());
  EXPECT_EQ(awgKeyRegistrySize(), 0u) << "the device was closed and its key released";
  // Its dials fail: the device is gone.
  auto c = blockOn((*pair)->dialStream({}, "10.8.0.1:80"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "awg: transport closed");
  std::string log = routeLogBuffer();
  EXPECT_NE(log.find("] ━━━━━ VPN route selection ━━━━━\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] ✓ Connected via: AmneziaWG plain WireGuard → 192.0.2.1:51820  [peer]  (no obfuscation, "
                     "mtu 1280)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("]   reason: single configured route (no alternatives offered — this core dials exactly one "
                     "peer)\n"),
            std::string::npos);
  EXPECT_NE(log.find("] ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n"), std::string::npos);
}

TEST_F(AWGSubParser, HostileDocumentsEndInTheirMaskedErrors) {
  struct Case {
    nlohmann::json patch;
    const char* error;
  } cases[] = {
      {{{"privateKey", "x"}}, "invalid awg config: awg privateKey: not a 32-byte key in base64 or hex"},
      {{{"s1", 65388}},
       "invalid awg config: awg s1=… is too large for this build's device buffer: padding + 148 message bytes = …, "
       "the device holds 65535 per datagram (s1 <= 65387)"},
      {{{"jc", 3}, {"jmin", 10}},
       "invalid awg config: awg jc=… requires both jmin and jmax (a partial junk range makes the device allocate ~4 "
       "GB per handshake)"},
      {{{"h1", "1\nprivate_key=00"}},
       "invalid awg config: awg h1 contains a line break (the UAPI document is line-based; it would be applied as "
       "extra keys)"},
      {{{"uapi", {{"two words", 1}}}},
       "invalid awg config: awg uapi key \"two words\" is not a UAPI key (no '=', whitespace or line breaks)"},
      {{{"peers", nlohmann::json::array()}}, "invalid awg config: awg config has no peers"},
      {{{"address", "10.8.0.2"}},
       "invalid awg config: invalid awg config: json: cannot unmarshal string into Go struct field awgConfig.address "
       "of type []string"},
      {{{"config", "{"}}, "invalid awg config: awg config is not a JSON object: unexpected end of JSON input"},
  };
  for (const Case& k : cases) {
    nlohmann::json doc = baseDoc();
    doc.update(k.patch);
    auto pair = parseOnly(doc);
    ASSERT_FALSE(pair) << doc.dump();
    EXPECT_EQ(pair.error().text(), k.error) << doc.dump();
  }
  EXPECT_EQ(awgKeyRegistrySize(), 0u);
  EXPECT_EQ(resolved_, 0);
}

TEST_F(AWGSubParser, NamedEndpointsResolveBeforeTheTunnelAndFallBackToTheLastAddress) {
  nlohmann::json doc = baseDoc();
  doc["peers"][0]["endpoint"] = "vpn.test:51820";
  answers_["vpn.test"] = "192.0.2.7";
  auto pair = parseOnly(doc);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ((*pair)->streamDialer->info.firstHop, "192.0.2.7:51820");
  EXPECT_NE(routeLogBuffer().find("✓ Connected via: AmneziaWG plain WireGuard → 192.0.2.7:51820  (resolved from "
                                  "vpn.test)  [peer]"),
            std::string::npos)
      << routeLogBuffer();
  EXPECT_EQ(awgLastResolvedFor("vpn.test:443"), "192.0.2.7:51820");

  // The resolver has no answer now: the last address serves, with the port
  // configured now.
  answers_.clear();
  doc["peers"][0]["endpoint"] = "vpn.test:51821";
  pair = parseOnly(doc);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ((*pair)->streamDialer->info.firstHop, "192.0.2.7:51821");
  EXPECT_NE(routeLogBuffer().find("[awg] peer endpoint re-resolve failed — reusing the last-known IP 192.0.2.7:51821"),
            std::string::npos);

  // A name never resolved cannot be used.
  doc["peers"][0]["endpoint"] = "other.test:51820";
  pair = parseOnly(doc);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(),
            "awg: cannot resolve peer endpoint \"other.test:51820\" (the AmneziaWG bind accepts only IP literals)");

  // An IPv6 answer is written in brackets.
  answers_["six.test"] = "2001:db8::7";
  doc["peers"][0]["endpoint"] = "six.test:51820";
  pair = parseOnly(doc);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ((*pair)->streamDialer->info.firstHop, "[2001:db8::7]:51820");
}

TEST_F(AWGSubParser, PassthroughKeysAndUnknownKeysAreReported) {
  nlohmann::json doc = baseDoc();
  doc["uapi"] = {{"listen_port", 1234}, {"foo", 5}};
  doc["mystery"] = 1;
  doc["blockUDP"] = true;
  auto pair = parseOnly(doc);
  ASSERT_TRUE(pair) << pair.error().text();
  std::string log = routeLogBuffer();
  EXPECT_NE(log.find("[awg] ignored unrecognised config keys: mystery (if one of these is an obfuscation parameter it "
                     "is NOT reaching the device, and the tunnel will fail silently)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[awg] passthrough `uapi` keys IGNORED (a typed config field owns them; set that field "
                     "instead): uapi.listen_port"),
            std::string::npos)
      << log;
  // This device knows no key "foo": the tunnel comes up without it.
  EXPECT_NE(log.find("[awg] passthrough `uapi` REJECTED by the core ("), std::string::npos) << log;
  EXPECT_NE(log.find(") — the tunnel is up WITHOUT those keys; check the parameter name against this client's "
                     "amneziawg version"),
            std::string::npos);
  EXPECT_NE(log.find("traffic policy: block-all-UDP"), std::string::npos) << log;
  // blockUDP: the packet side drops everything.
  auto pc = blockOn((*pair)->listenPacket({}));
  ASSERT_TRUE(pc);
  std::vector<uint8_t> one{1};
  auto w = blockOn((*pc)->writeTo(one, {"10.8.0.1", 53}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "udp blocked by traffic policy");
}

}  // namespace
}  // namespace lumarin::config
