// The `singbox` transport's configuration and its sub-parsers without a
// peer: the document from a map (text or inline), the pipeline's pins and
// notes, the first hop through detours and groups, the one-outbound
// records, ParseTunnelConfig's answer, and hostile documents (their errors,
// never a crash or hang, nothing left running).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/singbox/sb_install.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"
#include "lumarin/config/supervise/traffic_policy.h"
#include "lumarin/methods.h"

namespace lumarin::config {
namespace {

using nlohmann::json;

// Parses the text as YAML (the JSON texts here are YAML flow maps). On a parse error it records a
// non-fatal failure with the reader's message and returns an empty ConfigNode, so the call under
// test still runs and gives its own error.
configyaml::ConfigNode node(const std::string& yaml) {
  auto n = configyaml::ParseConfigYAML(yaml);
  EXPECT_TRUE(n) << n.error().text();
  return n ? *n : configyaml::ConfigNode();
}

// A documentation-range address. The pipeline test expects it back as the "dns-default" UDP
// server.
const HostPort kDNS{"192.0.2.53", 53};

TEST(SbConfig, TheDocumentComesFromConfigTextOrTheInlineCoreKeys) {
  // JSON text (object or list) is passed unchanged.
  for (const char* text : {R"({"outbounds": []})", R"(  [1, 2])"}) {
    // Building the map with nlohmann and dump() embeds the text as an escaped JSON string under
    // `config`. The leading spaces in "  [1, 2]" check that the JSON test looks past whitespace.
    json j = {{"config", text}};
    auto doc = sbCoreJSON(node(j.dump()));
    ASSERT_TRUE(doc);
    // A string comparison, so the text must come back byte for byte: any re-serialisation would
    // fail here.
    EXPECT_EQ(*doc, text);
  }
  // YAML text is converted.
  auto yaml = sbCoreJSON(node(json{{"config", "outbounds:\n  - type: direct\n    tag: d\n"}}.dump()));
  ASSERT_TRUE(yaml) << yaml.error().text();
  // Compared as parsed values, because the converted output's key order and spacing aren't fixed
  // ("tag" comes before "type" here).
  EXPECT_EQ(json::parse(*yaml), json::parse(R"({"outbounds":[{"tag":"d","type":"direct"}]})"));
  // "a: [b" leaves a flow sequence unclosed, so the YAML conversion fails.
  auto bad = sbCoreJSON(node(json{{"config", "a: [b"}}.dump()));
  ASSERT_FALSE(bad);
  // rfind(prefix, 0) can only match at position 0, so comparing it with 0 tests that the error
  // text starts with the prefix.
  EXPECT_EQ(bad.error().text().rfind("parse singbox YAML string: ", 0), 0u) << bad.error().text();
  // Inline: only the engine's keys travel; the transport's own stay behind.
  auto inl = sbCoreJSON(node(R"({"outbounds": [{"type": "direct", "tag": "d"}], "blockQUIC": true, "spread": "rr",
                                 "route": {"final": "d"}, "$schema": "x"})"));
  ASSERT_TRUE(inl);
  json got = json::parse(*inl);
  // Three keys: outbounds, route and $schema. blockQUIC and spread belong to the transport and are
  // dropped.
  EXPECT_EQ(got.size(), 3u) << got.dump();
  EXPECT_FALSE(got.contains("blockQUIC"));
  EXPECT_TRUE(got.contains("$schema"));
}

TEST(SbConfig, ThePipelinePinsWireDefaultsStripsExperimentalAndAddsTheDefaultResolver) {
  // One hysteria2 outbound below every pinned hop value, with realm.port_mapping set. One vless
  // outbound with a tls.engine. An experimental block with debug and cache_file.
  auto r = sbPipeline(node(R"({"outbounds": [
      {"type": "hysteria2", "tag": "h", "server": "192.0.2.1", "server_port": 443, "password": "p",
       "hop_interval": "1s", "hop_interval_max": "2s", "realm": {"enabled": true, "port_mapping": true}},
      {"type": "vless", "tag": "v", "server": "192.0.2.2", "server_port": 443, "uuid": "u",
       "tls": {"enabled": true, "engine": "apple", "utls": {"enabled": true, "fingerprint": "chrome"}}}],
      "experimental": {"debug": {}, "cache_file": {"enabled": true}, "clash_api": {}}})"),
                      kDNS);
  ASSERT_TRUE(r) << r.error().text();
  json doc = json::parse(r->json);
  const json& h = doc["outbounds"][0];
  // Both intervals are raised to 5s: 1s and 2s are under the floor, and hop_interval_max gets the
  // same value rather than keeping 2s.
  EXPECT_EQ(h["hop_interval"], "5s");
  EXPECT_EQ(h["hop_interval_max"], "5s");
  // Only port_mapping leaves; the realm object itself stays.
  EXPECT_FALSE(h["realm"].contains("port_mapping"));
  EXPECT_EQ(h["disable_chrome_parrot"], true);
  // The receive windows are written even though the input had none: 2 MiB is 2097152 bytes and 6
  // MiB is 6291456 bytes.
  EXPECT_EQ(h["stream_receive_window"], 2 * 1024 * 1024);
  EXPECT_EQ(h["conn_receive_window"], 6 * 1024 * 1024);
  EXPECT_FALSE(doc["outbounds"][1]["tls"].contains("engine"));
  // Of the three experimental entries only clash_api survives.
  EXPECT_EQ(doc["experimental"], json::parse(R"({"clash_api": {}})"));
  EXPECT_TRUE(r->removedExperimental);
  EXPECT_EQ(doc["dns"]["servers"], json::parse(R"([{"tag":"dns-default","type":"udp","server":"192.0.2.53"}])"));
  EXPECT_EQ(doc["route"]["default_domain_resolver"], "dns-default");
  // Every change said once: two hop pins, realm, parrot, engine,
  // experimental, hysteria2 unsupported, default DNS.
  EXPECT_EQ(r->notes.size(), 8u);
  // A document with its own servers keeps them (and hears they leave directly).
  auto own = sbPipeline(node(R"({"dns": {"servers": [{"tag": "x", "type": "udp", "server": "9.9.9.9"}]}})"), kDNS);
  ASSERT_TRUE(own);
  // One server means the default resolver was not appended to a document that lists its own.
  EXPECT_EQ(json::parse(own->json)["dns"]["servers"].size(), 1u);
}

TEST(SbConfig, TheFirstHopFollowsFinalDetoursAndGroups) {
  // The second case reaches group g through route.final and takes its first member b. b's IPv6
  // server is bracketed in the host:port. The third case's socks outbound detours through t, so
  // t's server is the hop. The two selectors naming each other must end with "" rather than loop.
  // A lone direct outbound has no server, so it gives "".
  struct Case {
    const char* doc;
    const char* hop;
  } cases[] = {
      {R"({"outbounds": [{"type": "vless", "tag": "a", "server": "192.0.2.1", "server_port": 443}]})", "192.0.2.1:443"},
      {R"({"outbounds": [{"type": "direct", "tag": "d"},
                         {"type": "urltest", "tag": "g", "outbounds": ["b", "c"]},
                         {"type": "trojan", "tag": "b", "server": "2001:db8::1", "server_port": 8443},
                         {"type": "trojan", "tag": "c", "server": "192.0.2.9", "server_port": 1}],
           "route": {"final": "g"}})",
       "[2001:db8::1]:8443"},
      {R"({"outbounds": [{"type": "socks", "tag": "s", "server": "192.0.2.5", "server_port": 1080, "detour": "t"},
                         {"type": "trojan", "tag": "t", "server": "192.0.2.6", "server_port": 443}]})",
       "192.0.2.6:443"},
      {R"({"outbounds": [{"type": "selector", "tag": "a", "outbounds": ["b"]},
                         {"type": "selector", "tag": "b", "outbounds": ["a"]}]})",
       ""},
      {R"({"outbounds": [{"type": "direct", "tag": "d"}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sbFirstHop(c.doc), c.hop) << c.doc;
}

TEST(SbConfig, OneOutboundRecordsDecodeStrictlyAndResolveNames) {
  // The outer lambda is not a coroutine. It hands the name by value to an immediately invoked
  // coroutine lambda, so the coroutine frame owns its own copy of the host. Only "vpn.example"
  // resolves; every other name fails.
  SbResolveFn resolve = [](Context, std::string host) -> Task<Result<std::string>> {
    return [](std::string h) -> Task<Result<std::string>> {
      if (h == "vpn.example") co_return std::string("192.0.2.44");
      co_return fail(Error::make("no such host"));
    }(host);
  };
  auto v = blockOn(sbVlessOutbound({}, node(R"({"server": "vpn.example", "port": 443, "uuid": "u",
      "tls": {"enabled": true, "alpn": ["h2"], "fingerprint": "chrome", "reality": {"enabled": true, "public_key": "k", "short_id": "ab"}}})"),
                                   resolve));
  ASSERT_TRUE(v) << v.error().text();
  // The first hop uses the resolved address, while the configured name moves into tls.server_name.
  // The fingerprint becomes a utls block and reality passes through.
  EXPECT_EQ(v->firstHop, "192.0.2.44:443");
  EXPECT_EQ(json::parse(v->outboundJSON),
            json::parse(R"({"type":"vless","tag":"proxy","server":"192.0.2.44","server_port":443,"uuid":"u",
              "tls":{"enabled":true,"server_name":"vpn.example","alpn":["h2"],"utls":{"enabled":true,"fingerprint":"chrome"},
                     "reality":{"enabled":true,"public_key":"k","short_id":"ab"}}})"));
  auto strict =
      blockOn(sbVlessOutbound({}, node(R"({"server": "192.0.2.1", "port": 443, "uuid": "u", "extra": 1})"), resolve));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text().rfind("invalid vless config: error decoding YAML: ", 0), 0u) << strict.error().text();

  auto h = blockOn(sbHysteria2Outbound({}, node(R"({"server": "2001:db8::2", "port": 443, "password": "p",
      "hop_interval": "1s", "server_ports": ["20000:30000"], "tls": {"enabled": true, "sni": "s", "fingerprint": "chrome"}})"),
                                       resolve));
  ASSERT_TRUE(h) << h.error().text();
  // The test resolver fails for every name but "vpn.example", so this success shows an IP literal
  // is used as it stands without a lookup.
  EXPECT_EQ(h->firstHop, "[2001:db8::2]:443");
  json ob = json::parse(h->outboundJSON);
  EXPECT_EQ(ob["hop_interval"], "5s");
  // The fingerprint is not turned into utls for hysteria2; the second note below says it is
  // ignored.
  EXPECT_FALSE(ob["tls"].contains("utls"));
  EXPECT_EQ(h->notes, (std::vector<std::string>{
                          "[hysteria2] hop_interval 1s raised to 5s (faster port hopping is refused)",
                          "[hysteria2] tls.fingerprint/client_hello_raw/reality ignored: QUIC uses crypto/tls"}));
  // A string where the port number belongs is a type error and carries the hysteria2 prefix.
  auto typed = blockOn(sbHysteria2Outbound({}, node(R"({"server": "192.0.2.1", "port": "many"})"), resolve));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text().rfind("invalid hysteria2 config: ", 0), 0u);
}

// SetUp empties the route log so a test only sees its own lines. TearDown releases the live
// transport and any abandoned instance, then waits for the instance closes before the runtime
// reset. This way no instance or log line survives into the next test.
class SbSubParser : public ::testing::Test {
 protected:
  void SetUp() override { clearRouteLogBufferForTests(); }
  void TearDown() override {
    clearLiveTransport();
    closeAbandonedInstance();
    blockOn(drainInstanceCloses());
    Runtime::get().resetForTests();
    clearRouteLogBufferForTests();
  }
  // parseOnly wraps the context with SetParseOnly. Any type other than "singbox" or "vless" goes
  // to the hysteria2 parser.
  Result<TransportPairPtr> parse(const std::string& type, const std::string& doc, bool parseOnly = true) {
    auto n = node(doc);
    SbInstallDeps deps;
    Context ctx = parseOnly ? SetParseOnly({}) : Context();
    if (type == "singbox") return blockOn(parseSingboxTransport(ctx, n, deps));
    if (type == "vless") return blockOn(parseVlessTransport(ctx, n, deps));
    return blockOn(parseHysteria2Transport(ctx, n, deps));
  }
};

TEST_F(SbSubParser, HostileDocumentsFailWithTheirErrorsAndLeaveNothingRunning) {
  // Text that fails as a document carries "invalid singbox config: ". A field of the wrong type or
  // value carries "parse singbox options: " with the path of the field. Detour cycles,
  // self-membership, empty groups and selector/urltest cycles must fail too, not hang. After each
  // failure no live tunnel or retained instance may remain.
  struct Case {
    const char* doc;
    const char* prefix;
  } cases[] = {
      {R"({"config": "{not json"})", "invalid singbox config: the options document is not valid JSON"},
      {R"({"config": "[1]"})", "invalid singbox config: the options document is not a JSON object"},
      {R"({"outbounds": "everything"})", "parse singbox options: outbounds"},
      {R"({"outbounds": [{"type": 7, "tag": "a"}]})", "parse singbox options: outbounds[0].type"},
      {R"({"outbounds": [{"type": "direct", "tag": "a", "detour": "b"}, {"type": "direct", "tag": "b", "detour": "a"}]})",
       "parse singbox options: "},
      {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["g"]}]})", "parse singbox options: "},
      {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": []}]})", "parse singbox options: "},
      {R"({"outbounds": [{"type": "selector", "tag": "s", "outbounds": ["t"]},
                         {"type": "urltest", "tag": "t", "outbounds": ["s"]}]})",
       "parse singbox options: "},
      {R"({"outbounds": []})", "singbox: no final/default outbound found (set route.final)"},
      {R"({"config": 12})", "invalid singbox config: config: want a string"},
      {R"({"route": {"final": 3}})", "parse singbox options: route.final"},
      {R"({"log": {"level": "loud"}, "outbounds": [{"type": "direct", "tag": "d"}]})",
       "parse singbox options: log.level"},
      {R"({"dns": {"servers": [{"tag": 1}]}, "outbounds": [{"type": "direct", "tag": "d"}]})",
       "parse singbox options: dns.servers[0].tag"},
      {R"({"outbounds": [{"type": "vless", "tag": "v", "server": "192.0.2.1", "server_port": "443", "uuid": "u"}]})",
       "parse singbox options: outbounds[0].server_port"},
      {R"({"outbounds": [{"type": "trojan", "tag": "t", "server": "192.0.2.1", "server_port": 443,
                          "tls": {"enabled": "yes"}}]})",
       "parse singbox options: outbounds[0].tls.enabled"},
      {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["a"], "interval": "soon"},
                         {"type": "direct", "tag": "a"}]})",
       "parse singbox options: outbounds[0].interval"},
      {R"({"ntp": {"enabled": true, "interval": 5}, "outbounds": [{"type": "direct", "tag": "d"}]})",
       "parse singbox options: ntp.interval"},
  };
  for (const auto& c : cases) {
    auto r = parse("singbox", c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.doc << " → " << r.error().text();
    EXPECT_FALSE(HasLiveTunnel());
    EXPECT_EQ(retainedInstance(), nullptr);
  }
}

TEST_F(SbSubParser, AParseOnlyBuildGivesATunneledPairAndKeepsNothing) {
  // The tun inbound and the unknown top-level key don't stop the build. The first hop is taken
  // from route.final "t", not from the first outbound.
  auto r = parse("singbox", R"({"outbounds": [{"type": "direct", "tag": "direct"},
      {"type": "trojan", "tag": "t", "server": "192.0.2.6", "server_port": 443, "password": "p"}],
      "route": {"final": "t"}, "inbounds": [{"type": "tun"}], "unknown": {"a": 1}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->streamDialer->info.connType, ConnType::Tunneled);
  EXPECT_EQ((*r)->streamDialer->info.firstHop, "192.0.2.6:443");
  // The packet side reports the same first hop as the stream side.
  EXPECT_EQ((*r)->packetListener->info.firstHop, "192.0.2.6:443");
  EXPECT_FALSE(HasLiveTunnel());
  EXPECT_EQ(retainedInstance(), nullptr);

  // A final naming no outbound: the default (first) outbound carries.
  auto dflt =
      parse("singbox", R"({"outbounds": [{"type": "socks", "tag": "s", "server": "192.0.2.9", "server_port": 1080},
      {"type": "direct", "tag": "direct"}], "route": {"final": "nowhere"}})");
  ASSERT_TRUE(dflt) << dflt.error().text();
  EXPECT_EQ((*dflt)->streamDialer->info.firstHop, "192.0.2.9:1080");

  // An IP literal server with a uuid in canonical form is enough for a vless pair. The first hop
  // is the literal with the record's port.
  auto v = parse("vless", R"({"server": "192.0.2.7", "port": 8443, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)->streamDialer->info.firstHop, "192.0.2.7:8443");
}

TEST_F(SbSubParser, AGroupOfTcpOnlyMembersIsKnownToCarryNoUdp) {
  // Group g holds h and the nested group inner, whose only member h2 is also http. Every leg is
  // TCP-only, so the listener reports UDP as known unsupported, and the message names the outer
  // group g.
  auto tcpOnly = parse("singbox", R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["h", "inner"]},
      {"type": "urltest", "tag": "inner", "outbounds": ["h2"]},
      {"type": "http", "tag": "h", "server": "192.0.2.1", "server_port": 8080},
      {"type": "http", "tag": "h2", "server": "192.0.2.2", "server_port": 8080}]})");
  ASSERT_TRUE(tcpOnly) << tcpOnly.error().text();
  EXPECT_EQ(KnownUDPUnsupported((*tcpOnly)->packetListener),
            "no member of the singbox URL-test group g carries UDP: every leg is TCP-only");
  // The vless member can carry UDP, so no reason is reported and the result is "".
  auto mixed = parse("singbox", R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["h", "v"]},
      {"type": "http", "tag": "h", "server": "192.0.2.1", "server_port": 8080},
      {"type": "vless", "tag": "v", "server": "192.0.2.3", "server_port": 443, "uuid": "u"}]})");
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(KnownUDPUnsupported((*mixed)->packetListener), "");
}

TEST_F(SbSubParser, Hysteria2BuildsButEveryDialSaysItIsNotSupported) {
  // parseOnly is false, so this is a real build. It becomes the session's live transport and
  // leaves a retained instance, which TearDown releases.
  auto r = parse("hysteria2", R"({"server": "192.0.2.8", "port": 443, "password": "p"})", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(HasLiveTunnel()) << "a real build is the session's live transport";
  EXPECT_NE(retainedInstance(), nullptr);
  const std::string log = routeLogBuffer();
  // Each search starts at "]" so that only the text after each log line's prefix has to match.
  EXPECT_NE(log.find("] ━━━━━ VPN route selection ━━━━━\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] ✓ Connected via: hysteria2 → 192.0.2.8:443\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]   reason: single configured route (no alternatives offered)\n"), std::string::npos) << log;
  auto c = blockOn((*r)->dialStream({}, "192.0.2.1:80"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "protocol hysteria2 is not supported by this build");
  // is() matches the sentinel, so callers can recognise the failure without comparing its text.
  EXPECT_TRUE(is(c.error(), unsupportedError()));
}

TEST_F(SbSubParser, ParseTunnelConfigAnswersForSingboxMapsWithoutBuilding) {
  // Registers the singbox transport so parseTunnelConfig can read `$type: singbox` maps. The first
  // hop is reached through the first outbound g to member a, and nothing is built or retained.
  installSingboxTransport();
  auto r = parseTunnelConfig(R"({"transport": {"$type": "singbox", "outbounds": [
      {"type": "urltest", "tag": "g", "outbounds": ["a"]},
      {"type": "shadowsocks", "tag": "a", "server": "192.0.2.10", "server_port": 8388, "method": "aes-128-gcm", "password": "p"}]}})");
  ASSERT_EQ(r.error, nullptr);
  EXPECT_EQ(json::parse(r.value)["firstHop"], "192.0.2.10:8388");
  EXPECT_EQ(retainedInstance(), nullptr);
}

}  // namespace
}  // namespace lumarin::config
