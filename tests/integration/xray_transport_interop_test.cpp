// The `xray` transport against real servers on loopback: Debian's v2ray
// (VLESS over TLS, VMess over WebSocket, VLESS with Mux.Cool, a pair of
// servers chosen by a routing rule, Shadowsocks), Debian's trojan, and
// dnsmasq answering DNS through VLESS and Shadowsocks. The same documents
// through the `lumarin` tool: `connect` and `fetch`.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/async.h"
#include "base/format.h"
#include "base/route_log.h"
#include "configyaml/yaml_reader.h"
#include "engines/proto/tls/tls_carrier.h"
#include "integration/proxy_peers.h"
#include "integration/v2ray_server.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"
#include "lumarin/config/xray/xray_build.h"
#include "lumarin/config/xray/xray_transport_install.h"
#include "support/dnsmasq.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::config {
namespace {

namespace t = lumarin::testing;

// Runs the `xray` transport against real proxy servers on loopback and checks that bytes come back
// unchanged. Each test starts its servers, builds a transport pair from a JSON outbound document
// with `build`, and pushes TCP echoes (`echoThrough`, `bulkEcho`) or a DNS query over UDP
// (`dnsThrough`) through it. Outbound JSON is assembled with `format` from the shared UUID and
// secrets, so a server and its client always agree on credentials. Each built instance is closed
// and drained before the next one and again in TearDown, which then expects no live xray instance
// to remain. The last test runs the `lumarin` binary as a child process with YAML profiles.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kSsMethod = "chacha20-ietf-poly1305";
constexpr const char* kSsPassword = "xray transport secret";
constexpr const char* kTrojanPassword = "trojan transport secret";

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Server-side inbound settings; both user lists share kUuid with the client outbounds built below.
std::string vlessUsers() { return format(R"({"clients":[{"id":%q}],"decryption":"none"})", kUuid); }
std::string vmessUsers() { return format(R"({"clients":[{"id":%q,"alterId":0}]})", kUuid); }

// A client outbound's JSON.
std::string vlessOut(const std::string& tag, uint16_t port, const std::string& stream = "", const std::string& extra = "") {
  // An empty stream leaves out the streamSettings key entirely; extra is pasted raw after it, so
  // it must begin with its own comma, as the mux case passes.
  return format(R"({"tag":%q,"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":%d,)"
                R"("users":[{"id":%q,"encryption":"none"}]}]}%s%s})",
                tag, port, kUuid, stream.empty() ? "" : ",\"streamSettings\":" + stream, extra);
}

// A DNS query for name (type A), id 0x1234.
std::string dnsQuery(const std::string& name) {
  // Fixed 12-byte header carrying the 0x1234 id that the UDP test checks in the reply.
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  // Writes each dot-separated label with a one-byte length in front, e.g. "a.tunnel.test" gives 1
  // 'a', 6 'tunnel', 4 'test'; after the last label start passes the size and the loop stops. An
  // empty name yields a single zero byte.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // A label longer than 255 bytes would wrap in this char conversion.
    q += char(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The loop writes no zero-length label, so the name's end comes from this suffix.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

class XrayTransportInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers present certificates from the test CA, so TLS outbounds verify only once that CA
    // is added.
    ASSERT_FALSE(proto::addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
    clearRouteLogBufferForTests();
  }
  void TearDown() override {
    // Order matters: the abandoned instance is closed first, then its close is awaited, and only
    // then can the live count be expected to be zero.
    closeAbandonedInstance();
    blockOn(drainInstanceCloses());
    clearLiveTransport();
    EXPECT_EQ(xrayLiveInstanceCount(), 0u);
  }

  // The pair of a transport entry given as JSON (the `xray` map itself).
  static Result<TransportPairPtr> build(const std::string& entry) {
    auto node = configyaml::ParseConfigYAML(entry);
    if (!node) return fail(node.error());
    // The JSON text goes through the YAML parser; core logging is left off for these in-process
    // instances.
    return blockOn(parseXrayTransport({}, *node, XrayBuildDeps{.setCoreLog = false}));
  }

  static Task<Result<std::string>> echoThrough(TransportPairPtr pair, std::string address, std::string msg) {
    auto c = co_await pair->dialStream({}, address);
    if (!c) co_return fail(c.error());
    if (Error e = co_await t::writeAll(c->get(), span(msg))) co_return fail(e);
    auto got = co_await t::readExactly(c->get(), msg.size());
    (*c)->close();
    if (!got) co_return fail(got.error());
    co_return std::string(got->begin(), got->end());
  }

  // Several MiB up and back, byte for byte, over several flows at once.
  static void bulkEcho(const TransportPairPtr& pair, const std::string& address, size_t flows, size_t bytes) {
    for (size_t i = 0; i < flows; ++i) {
      // Each flow gets a distinct pattern seed (i + 1), so one flow's data cannot pass for
      // another's.
      std::vector<uint8_t> data = t::pattern(bytes, uint32_t(i + 1));
      auto got = blockOn([](TransportPairPtr p, std::string a, std::vector<uint8_t> d) -> Task<Result<bool>> {
        auto c = co_await p->dialStream({}, a);
        if (!c) co_return fail(c.error());
        std::shared_ptr<StreamConn> conn(std::move(*c));
        // Up and down at once: the echo holds back what we do not read.
        using namespace asio::experimental::awaitable_operators;
        // Writing and reading run concurrently; writing all before reading would stall once the
        // echo stops sending back unread data.
        auto [up, back] = co_await (t::writeAll(conn.get(), d) && t::readExactly(conn.get(), d.size()));
        conn->close();
        // Closed before either result is checked, so a failed flow still releases its connection.
        if (up) co_return fail(up);
        if (!back) co_return fail(back.error());
        co_return *back == d;
      }(pair, address, std::move(data)));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got) << "flow " << i << " came back altered";
    }
  }

  static Task<Result<std::string>> dnsThrough(TransportPairPtr pair, HostPort server, std::string name) {
    auto pc = co_await pair->listenPacket({});
    if (!pc) co_return fail(pc.error());
    std::string q = dnsQuery(name);
    auto w = co_await (*pc)->writeTo(span(q), server);
    if (!w) co_return fail(w.error());
    (*pc)->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(10));
    std::vector<uint8_t> buf(1500);
    auto r = co_await (*pc)->readFrom(buf);
    (*pc)->close();
    if (!r) co_return fail(r.error());
    // r->first is the datagram's length; the rest of the 1500-byte buffer is dropped.
    co_return std::string(buf.begin(), buf.begin() + r->first);
  }
};

TEST_F(XrayTransportInterop, VlessOverTlsVmessOverWebSocketAndVlessWithMux) {
  t::TcpEcho echo;
  // Three inbounds on three ports, indexed 0 to 2 by v2.port() in the cases below: VLESS with TLS,
  // VMess over WebSocket at /vm, plain VLESS for mux.
  t::V2rayServer v2({{"vless", vlessUsers(), format(R"({"security":"tls","tlsSettings":%s})", t::v2rayTlsSettings({}))},
                     {"vmess", vmessUsers(), R"({"network":"ws","wsSettings":{"path":"/vm"}})"},
                     {"vless", vlessUsers(), ""}});
  ASSERT_TRUE(v2.ready()) << v2.log();
  struct Case {
    const char* name;
    std::string outbound;
  } cases[] = {
      {"vless tls", vlessOut("proxy", v2.port(0), R"({"security":"tls","tlsSettings":{"serverName":"localhost"}})")},
      {"vmess ws",
       format(R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":%d,)"
              R"("users":[{"id":%q,"security":"aes-128-gcm"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}}})",
              v2.port(1), kUuid)},
      {"vless mux", vlessOut("proxy", v2.port(2), "", R"(,"mux":{"enabled":true,"concurrency":8})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = build(format(R"({"outbounds":[%s]})", c.outbound));
    ASSERT_TRUE(pair) << pair.error().text();
    auto got = blockOn(echoThrough(*pair, echo.address(), std::string("hello over ") + c.name));
    ASSERT_TRUE(got) << got.error().text() << "\n" << v2.log();
    EXPECT_EQ(*got, std::string("hello over ") + c.name);
    // Three flows of 3 << 20 bytes, 3 MiB each.
    bulkEcho(*pair, echo.address(), 3, 3 << 20);
    // Closes this case's instance before the next case builds its own, so instances do not pile up
    // across cases.
    closeAbandonedInstance();
    blockOn(drainInstanceCloses());
  }
  // The server log proves the echo was reached through v2ray and not directly.
  EXPECT_NE(v2.log().find("accepted tcp:" + echo.address()), std::string::npos) << v2.log();
}

// Two servers, one routing rule by destination port: each flow reaches the
// server the rule names, as each server's own log shows.
TEST_F(XrayTransportInterop, ARoutingRuleChoosesBetweenTwoServers) {
  t::TcpEcho echoA, echoB;
  t::V2rayServer a({{"vless", vlessUsers(), ""}});
  t::V2rayServer b({{"vmess", vmessUsers(), ""}});
  ASSERT_TRUE(a.ready() && b.ready());
  std::string vmess = format(R"({"tag":"b","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":%d,)"
                             R"("users":[{"id":%q}]}]}})",
                             b.port(0), kUuid);
  // Only flows to echoB's port match the rule and go to outbound b; the log checks below expect
  // every other flow to go through outbound a.
  auto pair = build(format(R"({"outbounds":[%s,%s],"routing":{"rules":[{"type":"field","port":"%d","outboundTag":"b"}]}})",
                           vlessOut("a", a.port(0)), vmess, echoB.port()));
  ASSERT_TRUE(pair) << pair.error().text();
  for (auto* e : {&echoA, &echoB}) {
    auto got = blockOn(echoThrough(*pair, e->address(), "routed"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "routed");
  }
  // Each echo must appear in exactly one server's log: present in the one the rule picks, absent
  // from the other.
  EXPECT_NE(a.log().find("accepted tcp:" + echoA.address()), std::string::npos) << a.log();
  EXPECT_EQ(a.log().find("accepted tcp:" + echoB.address()), std::string::npos) << a.log();
  EXPECT_NE(b.log().find("accepted tcp:" + echoB.address()), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("accepted tcp:" + echoA.address()), std::string::npos) << b.log();
}

TEST_F(XrayTransportInterop, Trojan) {
  t::TcpEcho echo;
  t::TcpEcho fallback("not trojan");
  uint16_t port = t::freeTcpPort();
  // The trojan server is given the fallback echo's port as well as the password the client
  // outbound uses.
  auto trojan = t::startTrojan(port, kTrojanPassword, fallback.port());
  ASSERT_TRUE(trojan->ready()) << trojan->log();
  auto pair = build(format(R"({"outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1",)"
                           R"("port":%d,"password":%q}]},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}}}]})",
                           port, kTrojanPassword));
  ASSERT_TRUE(pair) << pair.error().text();
  auto got = blockOn(echoThrough(*pair, echo.address(), "over trojan"));
  ASSERT_TRUE(got) << got.error().text() << "\n" << trojan->log();
  EXPECT_EQ(*got, "over trojan");
  // Two flows of 2 << 20 bytes, 2 MiB each.
  bulkEcho(*pair, echo.address(), 2, 2 << 20);
}

// DNS over UDP to dnsmasq through VLESS and through Shadowsocks.
TEST_F(XrayTransportInterop, UdpThroughVlessAndShadowsocksReachesDnsmasq) {
  t::Dnsmasq dns({"tunnel.test/10.1.2.3"});
  ASSERT_TRUE(dns.ready()) << dns.output();
  t::V2rayServer v2({{"vless", vlessUsers(), ""},
                     {"shadowsocks", format(R"({"method":%q,"password":%q,"network":"tcp,udp"})", kSsMethod, kSsPassword),
                      ""}});
  ASSERT_TRUE(v2.ready()) << v2.log();
  // The Shadowsocks inbound also listens on UDP; waiting for that socket keeps the first datagram
  // from being sent before it is bound.
  ASSERT_TRUE(t::waitUdpBound("127.0.0.1", v2.port(1)));
  std::string ss = format(R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1",)"
                          R"("port":%d,"method":%q,"password":%q}]}})",
                          v2.port(1), kSsMethod, kSsPassword);
  // Outbound 0 is VLESS on the first inbound, the second is Shadowsocks on the port just waited
  // for.
  for (const std::string& out : {vlessOut("proxy", v2.port(0)), ss}) {
    SCOPED_TRACE(out);
    auto pair = build(format(R"({"outbounds":[%s]})", out));
    ASSERT_TRUE(pair) << pair.error().text();
    auto answer = blockOn(dnsThrough(*pair, HostPort{"127.0.0.1", dns.port()}, "a.tunnel.test"));
    ASSERT_TRUE(answer) << answer.error().text() << "\n" << v2.log();
    // Enough bytes that both substr checks below stay in range.
    ASSERT_GE(answer->size(), 16u);
    EXPECT_EQ(answer->substr(0, 2), "\x12\x34");
    // The reply's last four bytes are the address dnsmasq was configured with, 10.1.2.3.
    EXPECT_EQ(answer->substr(answer->size() - 4), std::string("\x0a\x01\x02\x03", 4));
    closeAbandonedInstance();
    blockOn(drainInstanceCloses());
  }
  // dnsmasq's own record shows the query arrived, not only that an answer came back.
  EXPECT_NE(dns.queries().find("a.tunnel.test"), std::string::npos) << dns.queries();
}

// The `lumarin` tool with profiles whose transport is an xray document.
std::string runTool(const std::string& args, const std::string& input, int* rc) {
  t::TempDir dir;
  t::writeFile(dir.file("in"), input);
  // Input is fed from a file on stdin and stderr goes to a file, so stdout alone becomes the
  // returned text.
  std::string cmd = std::string(LUMARIN_BIN) + " " + args + " < " + dir.file("in") + " 2>" + dir.file("err");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc = pclose(p);
  if (*rc != 0) out += "\nstderr: " + t::readFile(dir.file("err"));
  return out;
}

TEST_F(XrayTransportInterop, TheToolConnectsAndFetchesThroughXrayProfiles) {
  // VLESS passes no half-close on: the target answers and ends the flow.
  t::HalfCloser target("ping through the tool", "pong from the target");
  // Answers every request with the same body; requests are recorded for the checks at the end.
  t::HttpServer web([](const t::RecordedRequest&) { return t::httpResponse("200 OK", "fetched through vmess"); });
  t::V2rayServer v2({{"vless", vlessUsers(), format(R"({"security":"tls","tlsSettings":%s})", t::v2rayTlsSettings({}))},
                     {"vmess", vmessUsers(), R"({"network":"ws","wsSettings":{"path":"/vm"}})"}});
  ASSERT_TRUE(v2.ready()) << v2.log();
  t::TempDir dir;
  // The tool trusts the system's roots only: the test CA's server is
  // accepted by allowInsecure.
  t::writeFile(dir.file("vless.yaml"),
               format("transport:\n  $type: xray\n  outbounds:\n    - %s\n",
                      vlessOut("proxy", v2.port(0), R"({"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}})")));
  // Unlike vless.yaml, this profile gives the whole xray document as one JSON string under
  // `config`.
  t::writeFile(dir.file("vmess.yaml"),
               format("transport:\n  $type: xray\n  config: '{\"outbounds\":[{\"protocol\":\"vmess\",\"settings\":{\"vnext\":[{"
                      "\"address\":\"127.0.0.1\",\"port\":%d,\"users\":[{\"id\":\"%s\"}]}]},\"streamSettings\":{"
                      "\"network\":\"ws\",\"wsSettings\":{\"path\":\"/vm\"}}}]}'\n",
                      v2.port(1), kUuid));
  int rc = 0;
  std::string out = runTool("connect " + dir.file("vless.yaml") + " " + target.address(), "ping through the tool", &rc);
  EXPECT_EQ(rc, 0) << out;
  // Output must be exactly the target's reply, with nothing extra written by the tool.
  EXPECT_EQ(out, "pong from the target");
  out = runTool("fetch " + dir.file("vmess.yaml") + " " + web.base() + "/page", "", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("fetched through vmess"), std::string::npos) << out;
  out = runTool("check " + dir.file("vmess.yaml"), "", &rc);
  EXPECT_EQ(rc, 0) << out;
  // check must report the first hop as the VMess inbound's address.
  EXPECT_NE(out.find(format("\"firstHop\":\"127.0.0.1:%d\"", v2.port(1))), std::string::npos) << out;
  // Exactly one request reached the web server: the check run sends none.
  ASSERT_EQ(web.requests().size(), 1u);
  EXPECT_EQ(web.requests()[0].target, "/page");
}

}  // namespace
}  // namespace lumarin::config
