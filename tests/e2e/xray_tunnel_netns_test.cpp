// lumarin-tunnel with an `xray` transport, end to end: two network
// namespaces of the test's own, "app" (lumarin-tunnel, curl, dig, iperf3,
// socat, tcpdump) and "server" (Debian's v2ray with a VLESS inbound, nginx,
// dnsmasq, iperf3 -s, socat listeners), joined by a veth pair. The app's
// traffic enters the real TUN device, crosses the core, rides the xray
// engine and leaves as VLESS to the server namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "support/host_lab.h"
#include "support/servers.h"

namespace lumarin {
namespace {

using testing::Child;
using testing::Ran;
using testing::readFile;
using testing::runProgram;
using namespace std::chrono_literals;

constexpr const char* kWeb = "198.18.0.1";   // web, iperf3 and the socat listeners
constexpr const char* kDns = "198.18.0.53";  // dnsmasq
constexpr const char* kServer = "192.0.2.1";
constexpr const char* kApp = "192.0.2.2";
constexpr int kVlessPort = 10086;
constexpr const char* kUuid = "5d3c4a8e-0c4f-4a3f-9a55-2f1b9b7e6c21";
constexpr size_t kFileSize = 8 << 20;

class XrayTunnelNetns : public testing::HostLab {
 protected:
  void SetUp() override {
    makeNamespaces("lumxr", {"curl", "dig", "iperf3", "tcpdump", "v2ray", "socat"});
    if (IsSkipped() || HasFatalFailure()) return;
    layOut("lxr", kApp, kServer, {kWeb, kDns});
    if (HasFatalFailure()) return;
    writeAppResolvConf("nameserver 192.0.2.1\n");
  }

  // v2ray with one VLESS inbound (TCP and UDP) on kServer:kVlessPort.
  void startV2ray() {
    std::string cfg = dir_.file("v2ray.json");
    testing::writeFile(cfg, format(R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":%q,"port":%d,)"
                                   R"("protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}}],)"
                                   R"("outbounds":[{"protocol":"freedom"}]})",
                                   kServer, kVlessPort, kUuid));
    v2ray_ = &spawn(server_, {"v2ray", "-config", cfg}, "v2ray.log");
    ASSERT_TRUE(testing::waitTcpIn(server_, kServer, kVlessPort)) << readFile(dir_.file("v2ray.log"));
  }

  void startServers() {
    startV2ray();
    if (HasFatalFailure()) return;
    startNginx(kWeb, kFileSize, 'x');
    if (HasFatalFailure()) return;
    // Bytes that show any reordering or loss, in place of nginx's filler.
    std::vector<uint8_t> body = testing::pattern(kFileSize, 7);
    testing::writeFile(web_.file("file.bin"), std::string(body.begin(), body.end()));
    startDnsmasq(kDns);
    if (HasFatalFailure()) return;
    spawn(server_, {"iperf3", "-s", "-B", kWeb}, "iperf3.log");
    ASSERT_TRUE(testing::waitTcpIn(server_, kWeb, 5201)) << readFile(dir_.file("iperf3.log"));
  }

  // The transport text: outbounds[0] is VLESS to the server; `extra` adds
  // top-level keys (the traffic policy) and more outbounds.
  static std::string transportText(const std::string& extraKeys = "", const std::string& moreOutbounds = "") {
    return format(R"(transport: {"$type":"xray",%s"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[)"
                  R"({"address":%q,"port":%d,"users":[{"id":%q,"encryption":"none"}]}]}}%s]})",
                  extraKeys, kServer, kVlessPort, kUuid, moreOutbounds);
  }
  // The liveness probe asks the web server here, never a public name.
  std::string profile(const std::string& transport) const {
    auto p = nlohmann::json::parse(HostLab::profile({{"id", "xray-e2e"}, {"transport", transport}}, kWeb, kDns));
    p["connectivity"]["livenessProbe"] = std::string(kWeb) + ":80";
    return p.dump();
  }

  // Starts lumarin-tunnel and returns once the tunnel says it is up.
  bool startTunnel(const std::string& profileText) { return launchTunnelUp(LUMARIN_TUNNEL_BIN, profileText, "lumxr0"); }
  Ran curlFile(const std::string& out, int maxTime = 30) {
    return inApp({"curl", "-sS", "--max-time", std::to_string(maxTime), "-o", out, "-w", "%{http_code}",
                  std::string("http://") + kWeb + "/file.bin"});
  }

  Child* v2ray_ = nullptr;
};

// The lines of a capture that are neither the tunnel's own connection to the
// server nor link-level chatter.
std::vector<std::string> leaks(const std::string& capture, size_t& tunnelPackets) {
  std::vector<std::string> out;
  std::istringstream in(capture);
  const std::string endpoint = std::string(kServer) + "." + std::to_string(kVlessPort);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("reading from")) continue;
    if (line.find(" ARP,") != std::string::npos || line.find("ICMP6") != std::string::npos) continue;
    if (line.find(" " + endpoint + " > ") != std::string::npos || line.find(" > " + endpoint + ":") != std::string::npos) {
      ++tunnelPackets;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(XrayTunnelNetns, TcpAndUdpFlowThroughTheEngineAndNothingElseLeaves) {
  startServers();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startTunnel(profile(transportText()))) << tunnelLog();
  Child& capture = HostLab::capture(app_, "lxr0", "cap.pcap");

  Ran curl = curlFile(dir_.file("got.bin"));
  EXPECT_EQ(curl.output, "200") << tunnelLog();
  EXPECT_TRUE(readFile(dir_.file("got.bin")) == readFile(web_.file("file.bin"))) << "the file came back altered";

  Ran dig = inApp({"dig", "+short", "+notcp", "+time=3", "+tries=2", "tunnel.test", "A"});
  EXPECT_EQ(dig.output, "203.0.113.80\n") << tunnelLog();

  for (bool reverse : {false, true}) {
    std::vector<std::string> argv = {"iperf3", "-c", kWeb, "-t", "2", "-J"};
    if (reverse) argv.push_back("-R");
    Ran iperf = inApp(argv);
    auto result = nlohmann::json::parse(iperf.output, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << iperf.output;
    double bps = result["end"]["sum_received"].value("bits_per_second", 0.0);
    EXPECT_GT(bps, 1e6) << (reverse ? "download " : "upload ") << iperf.output;
    std::printf("iperf3 through xray (%s): %.0f Mbit/s\n", reverse ? "download" : "upload", bps / 1e6);
  }

  capture.stop();
  Ran read = runProgram({"tcpdump", "-n", "-r", dir_.file("cap.pcap")});
  size_t tunnelPackets = 0;
  auto leaked = leaks(read.output, tunnelPackets);
  EXPECT_TRUE(leaked.empty()) << "first leak: " << (leaked.empty() ? "" : leaked.front());
  EXPECT_GT(tunnelPackets, 100u);
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

// The server is killed by its pid while a download runs and started again:
// the running download ends (it cannot complete), and new flows are carried
// again once the server is back.
TEST_F(XrayTunnelNetns, AServerKilledDuringAFlowAndRestarted) {
  startServers();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startTunnel(profile(transportText()))) << tunnelLog();
  Child& slow = spawn(app_,
                      {"curl", "-sS", "--max-time", "60", "-o", dir_.file("slow.bin"), "-w", "%{http_code}",
                       std::string("http://") + kWeb + "/slow/file.bin"},
                      "slow.log");
  // The download is under way once its first bytes are on disk.
  ASSERT_TRUE(testing::waitUntil([&] {
    std::error_code ec;
    return std::filesystem::file_size(dir_.file("slow.bin"), ec) > 0 && !ec;
  }, 20s));
  v2ray_->stop();
  // The interrupted download ends short of the whole file.
  ASSERT_TRUE(testing::waitUntil([&] { return !slow.running(); }, 30s)) << "the flow outlived its server";
  EXPECT_LT(std::filesystem::file_size(dir_.file("slow.bin")), kFileSize);

  startV2ray();
  if (HasFatalFailure()) return;
  Ran again = curlFile(dir_.file("again.bin"));
  EXPECT_EQ(again.output, "200") << tunnelLog();
  EXPECT_TRUE(readFile(dir_.file("again.bin")) == readFile(web_.file("file.bin")));
  Ran dig = inApp({"dig", "+short", "+notcp", "+time=3", "+tries=2", "tunnel.test", "A"});
  EXPECT_EQ(dig.output, "203.0.113.80\n");
}

// blockQUIC: a datagram to port 443 never reaches the server side; DNS and
// other UDP still do.
TEST_F(XrayTunnelNetns, BlockQuicDropsUdp443WhileDnsWorks) {
  startServers();
  if (HasFatalFailure()) return;
  spawn(server_, {"socat", "-u", std::string("UDP4-RECVFROM:443,bind=") + kWeb + ",fork", "OPEN:" + dir_.file("quic.got") + ",creat,append"},
        "quic.log");
  spawn(server_, {"socat", "-u", std::string("UDP4-RECVFROM:4443,bind=") + kWeb + ",fork", "OPEN:" + dir_.file("other.got") + ",creat,append"},
        "other.log");
  ASSERT_TRUE(startTunnel(profile(transportText(R"("blockQUIC":true,)")))) << tunnelLog();
  EXPECT_NE(tunnelLog().find("traffic policy: block-QUIC(udp:443)"), std::string::npos) << tunnelLog();

  Ran dig = inApp({"dig", "+short", "+notcp", "+time=3", "+tries=2", "tunnel.test", "A"});
  EXPECT_EQ(dig.output, "203.0.113.80\n") << tunnelLog();
  inApp({"sh", "-c", std::string("echo quic-initial | socat -u - UDP4-SENDTO:") + kWeb + ":443"});
  inApp({"sh", "-c", std::string("echo plain-udp | socat -u - UDP4-SENDTO:") + kWeb + ":4443"});
  // The datagram sent after the dropped one arrives: the path works.
  ASSERT_TRUE(testing::waitUntil([&] { return readFile(dir_.file("other.got")) == "plain-udp\n"; }, 15s))
      << tunnelLog();
  EXPECT_EQ(readFile(dir_.file("quic.got")), "");
}

// bittorrentDirect: a connection that starts with the peer handshake leaves
// the app namespace directly to its destination (the server side sees it
// from the app's own address, not through the VLESS server), while other
// connections still go through the proxy.
TEST_F(XrayTunnelNetns, BitTorrentDirectSendsThePeerHandshakeAroundTheProxy) {
  startServers();
  if (HasFatalFailure()) return;
  spawn(server_, {"socat", "-u", std::string("TCP4-LISTEN:6881,bind=") + kWeb + ",reuseaddr,fork", "OPEN:" + dir_.file("bt.got") + ",creat,append"},
        "bt.log");
  ASSERT_TRUE(testing::waitTcpIn(server_, kWeb, 6881));
  ASSERT_TRUE(startTunnel(profile(transportText(R"("bittorrentDirect":true,)", R"(,{"tag":"direct","protocol":"freedom"})"))))
      << tunnelLog();
  EXPECT_NE(tunnelLog().find("traffic policy: bittorrent-direct"), std::string::npos) << tunnelLog();
  Child& capture = HostLab::capture(server_, "lxr1", "srv.pcap");

  Ran sent = inApp({"sh", "-c", std::string("printf '\\023BitTorrent protocol' | socat -u - TCP4:") + kWeb + ":6881"});
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_TRUE(testing::waitUntil([&] { return readFile(dir_.file("bt.got")) == "\x13" "BitTorrent protocol"; }, 15s))
      << tunnelLog();
  Ran curl = curlFile("/dev/null");
  EXPECT_EQ(curl.output, "200");
  capture.stop();
  std::string seen = runProgram({"tcpdump", "-n", "-r", dir_.file("srv.pcap")}).output;
  EXPECT_NE(seen.find(std::string(kApp) + "."), std::string::npos);
  EXPECT_NE(seen.find(std::string(" > ") + kWeb + ".6881:"), std::string::npos)
      << "the handshake went around the proxy:\n" << seen.substr(0, 2000);
  EXPECT_EQ(seen.find(std::string(" > ") + kWeb + ".80:"), std::string::npos) << "the web flow went through the proxy";
  EXPECT_NE(seen.find(std::string(" > ") + kServer + "." + std::to_string(kVlessPort) + ":"), std::string::npos);
}

// A network change sends the session through the redial path: the host
// builds the client again from the same profile (the running instance is
// ridden or replaced), verifies connectivity, and traffic flows on.
TEST_F(XrayTunnelNetns, ANetworkChangeRedialsThroughTheXrayTransport) {
  startServers();
  if (HasFatalFailure()) return;
  ip(server_, {"addr", "add", "192.0.2.254/24", "dev", "lxr1"});
  ASSERT_TRUE(startTunnel(profile(transportText()))) << tunnelLog();
  Ran first = curlFile(dir_.file("before.bin"));
  ASSERT_EQ(first.output, "200") << tunnelLog();
  pastOwnApplyWindow();
  ip(app_, {"route", "replace", "default", "via", "192.0.2.254", "dev", "lxr0"});
  ASSERT_TRUE(waitFor("routes re-applied, re-dial scheduled")) << tunnelLog();
  ASSERT_TRUE(waitFor("[redial] attempt 0 — in-process rebuild (fresh box) + verify")) << tunnelLog();
  ASSERT_TRUE(waitFor("[redial] connectivity VERIFIED — recovered (attempt 0)")) << tunnelLog();
  Ran after = curlFile(dir_.file("after.bin"));
  EXPECT_EQ(after.output, "200") << tunnelLog();
  EXPECT_TRUE(readFile(dir_.file("after.bin")) == readFile(web_.file("file.bin")));
  Ran dig = inApp({"dig", "+short", "+notcp", "+time=3", "+tries=2", "tunnel.test", "A"});
  EXPECT_EQ(dig.output, "203.0.113.80\n");
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

}  // namespace
}  // namespace lumarin
