// The connect-time check through a real Shadowsocks server: nginx answers the
// HTTP probe with 204 and dnsmasq answers the DNS probe. TCP passes either
// way; the UDP verdict follows whether the server relays UDP.
#include <gtest/gtest.h>

#include <future>

#include "base/base64.h"
#include "lumarin/client.h"
#include "lumarin/connectivity/connectivity.h"
#include "ss_server.h"
#include "support/dnsmasq.h"
#include "support/nginx.h"

namespace lumarin::connectivity {
namespace {

namespace t = lumarin::testing;

class ConnectivityInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!t::haveProgram("ss-server") || !t::haveProgram("nginx") || !t::haveProgram("dnsmasq")) return;
    dir_ = new t::TempDir;
    httpPort_ = t::freeTcpPort();
    nginx_ = new t::Nginx(*dir_,
                          "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort_) +
                              ";\n    location = /generate_204 { return 204; }\n  }\n",
                          {{"127.0.0.1", httpPort_}});
    dns_ = new t::Dnsmasq({"com/192.0.2.44"});
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete nginx_;
    delete dir_;
  }
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "ss-server, nginx or dnsmasq is not installed";
    ASSERT_TRUE(nginx_->ready()) << nginx_->logs();
    ASSERT_TRUE(dns_->ready()) << dns_->output();
    setTCPCheckURLs({"http://127.0.0.1:" + std::to_string(httpPort_) + "/generate_204"});
    setDNSProbeResolver({"127.0.0.1", dns_->port()});
  }
  void TearDown() override { deferredUDPReset(); }

  static ClientPtr clientOf(const t::SsServer& ss) {
    std::string url =
        "ss://" + base64::encode("chacha20-ietf-poly1305:probe secret@" + ss.address(), base64::Encoding::RawURL);
    auto r = ClientConfig{}.New("", "transport: '" + url + "'");
    EXPECT_FALSE(r.error) << r.error->text();
    return r.client;
  }

  static inline t::TempDir* dir_ = nullptr;
  static inline uint16_t httpPort_ = 0;
  static inline t::Nginx* nginx_ = nullptr;
  static inline t::Dnsmasq* dns_ = nullptr;
};

// The UDP verdict of a check that reported no UDP error: known at once, or
// deferred and awaited here.
Error settledUDPVerdict(const PacketListenerPtr& listener) {
  std::promise<Error> heard;
  if (!AttachDeferredUDPVerdict(listener, [&](Error e) { heard.set_value(e); })) return {};
  auto verdict = heard.get_future();
  if (verdict.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
    return Error::make("the deferred verdict never came");
  return verdict.get();
}

TEST_F(ConnectivityInterop, AServerThatRelaysUDPPassesBothChecks) {
  t::SsServer ss("chacha20-ietf-poly1305", "probe secret", /*udp=*/true);
  ASSERT_TRUE(ss.ready()) << ss.log();
  ClientPtr client = clientOf(ss);
  auto r = CheckTCPAndUDPConnectivity(client);
  ASSERT_FALSE(r.tcpError) << r.tcpError->text();
  EXPECT_FALSE(r.udpError) << r.udpError->text();
  // Whether the answer came before the TCP check was through or after it
  // (then deferred), UDP is supported.
  EXPECT_FALSE(settledUDPVerdict(client->packetListener));
  std::string st = DeferredUDPVerdictState();
  EXPECT_TRUE(st.empty() || st.ends_with(":supported")) << st;
  EXPECT_NE(dns_->queries().find("query[A] com from 127.0.0.1"), std::string::npos) << dns_->queries();
}

TEST_F(ConnectivityInterop, AResolverThatAnswersLateSettlesTheDeferredVerdict) {
  t::SsServer ss("chacha20-ietf-poly1305", "probe secret", /*udp=*/true);
  ASSERT_TRUE(ss.ready()) << ss.log();
  // Nobody answers until the check has reported: the first queries find
  // nobody, the resolver comes up for a later attempt.
  uint16_t port = t::freeUdpPort();
  setDNSProbeResolver({"127.0.0.1", port});
  auto r = CheckTCPAndUDPConnectivity(clientOf(ss));
  ASSERT_FALSE(r.tcpError) << r.tcpError->text();
  EXPECT_FALSE(r.udpError) << r.udpError->text();
  std::string st = DeferredUDPVerdictState();
  EXPECT_EQ(st.substr(st.find(':') + 1), "pending");
  // A tunnel built now subscribes and hears the verdict when it settles.
  std::promise<Error> heard;
  EXPECT_TRUE(AttachDeferredUDPVerdict(clientOf(ss)->packetListener, [&](Error e) { heard.set_value(e); }));
  t::Dnsmasq late(std::vector<std::string>{"com/192.0.2.44"}, "127.0.0.1", port);
  ASSERT_TRUE(late.ready()) << late.output();
  auto verdict = heard.get_future();
  ASSERT_EQ(verdict.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_FALSE(verdict.get());
  st = DeferredUDPVerdictState();
  EXPECT_EQ(st.substr(st.find(':') + 1), "supported");
}

TEST_F(ConnectivityInterop, AServerWithoutUDPRelayPassesOnlyTCP) {
  t::SsServer ss("chacha20-ietf-poly1305", "probe secret", /*udp=*/false);
  ASSERT_TRUE(ss.ready()) << ss.log();
  auto r = CheckTCPAndUDPConnectivity(clientOf(ss));
  ASSERT_FALSE(r.tcpError) << r.tcpError->text();
  // Every datagram to the server is refused at once, so the verdict is
  // known before TCP is through.
  ASSERT_TRUE(r.udpError);
  EXPECT_EQ(r.udpError->code, "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED");
  EXPECT_EQ(r.udpError->message, "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)");
}

}  // namespace
}  // namespace lumarin::connectivity
