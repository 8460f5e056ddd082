// lumarin-tunnel with `singbox` and `vless` transports, end to end: two
// network namespaces of the test's own, "app" (lumarin-tunnel, curl, dig,
// iperf3) and "server" (v2ray with a VLESS inbound, ss-server, and nginx,
// dnsmasq and an iperf3 server on addresses of the benchmarking range),
// joined by a veth pair. The app's traffic enters the real TUN device,
// crosses the core, and leaves through the singbox engine's VLESS or
// Shadowsocks outbound to the server namespace.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "support/host_lab.h"

namespace lumarin {
namespace {

using testing::Ran;
using testing::readFile;
using namespace std::chrono_literals;

// Address of the nginx and iperf3 servers in the server namespace; startTunnel hands it and kDns
// to HostLab::profile, reuses it for the liveness probe, and the URL-test group probes it too.
constexpr const char* kWeb = "198.18.0.1";   // web and iperf3 in the server namespace
constexpr const char* kDns = "198.18.0.53";  // dnsmasq there
// The server and app ends of the veth; layOut joins them and gives the server side kWeb and kDns
// as extra addresses.
constexpr const char* kServer = "192.0.2.1";
constexpr const char* kApp = "192.0.2.2";
// Port of v2ray's VLESS inbound; both the singbox group's "vless-a" outbound and the plain vless
// transport dial it.
constexpr int kVlessPort = 10443;
constexpr int kSsPort = 8388;
// The same id sits in v2ray's client list and in both transports; VLESS authenticates by this id,
// so a mismatch makes v2ray refuse the flows.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 4 << 20 is 4 MiB, the size of file.bin, which curl() compares byte for byte with nginx's copy.
constexpr size_t kFileSize = 4 << 20;

// Log text the redial test waits for, in this order: routes re-applied, attempt 0 started, attempt
// 0 verified.
constexpr const char* kAttempt0 = "[redial] attempt 0 — in-process rebuild (fresh box) + verify";
constexpr const char* kRedialScheduled = "routes re-applied, re-dial scheduled";
constexpr const char* kVerified = "[redial] connectivity VERIFIED — recovered (attempt 0)";

class SbTunnelNetns : public testing::HostLab {
 protected:
  void SetUp() override {
    // Each setup step can skip or fail fatally, so SetUp stops at the first one that does.
    makeNamespaces("lumsb", {"curl", "dig", "iperf3", "v2ray"});
    if (IsSkipped() || HasFatalFailure()) return;
    layOut("lsb", kApp, kServer, {kWeb, kDns});
    if (HasFatalFailure()) return;
    writeAppResolvConf("nameserver 192.0.2.1\n");
    startServers();
  }

  void startServers() {
    // One VLESS inbound on kServer:kVlessPort over plain TCP with no decryption, and a freedom
    // outbound so accepted flows go straight on to their destination.
    const std::string cfg = dir_.file("v2ray.json");
    testing::writeFile(
        cfg, format(R"({"log":{"loglevel":"info"},"inbounds":[{"listen":%q,"port":%d,"protocol":"vless",)"
                    R"("settings":{"clients":[{"id":%q}],"decryption":"none"},"streamSettings":{"network":"tcp"}}],)"
                    R"("outbounds":[{"protocol":"freedom"}]})",
                    kServer, kVlessPort, kUuid));
    spawn(server_, {"v2ray", "-config", cfg}, "v2ray.log");
    // On timeout the assertion prints v2ray's log.
    ASSERT_TRUE(testing::waitTcpIn(server_, kServer, kVlessPort)) << readFile(dir_.file("v2ray.log"));
    // A fatal ASSERT inside a helper only returns from that helper, hence the check after each one
    // before the next server starts.
    startSsServer(kServer, kSsPort, true);
    if (HasFatalFailure()) return;
    startNginx(kWeb, kFileSize, 's');
    if (HasFatalFailure()) return;
    startDnsmasq(kDns);
    if (HasFatalFailure()) return;
    // iperf3 listens on kWeb at its default port 5201, the port the wait checks.
    spawn(server_, {"iperf3", "-s", "-B", kWeb}, "iperf3.log");
    ASSERT_TRUE(testing::waitTcpIn(server_, kWeb, 5201)) << readFile(dir_.file("iperf3.log"));
  }

  // A singbox document: a URL-test group over VLESS to v2ray and
  // Shadowsocks to ss-server, probing the web server's 204.
  std::string singboxTransport() const {
    // Route final "auto" sends every flow to the URL-test group, which picks between vless-a and
    // ss-b by probing the web server.
    nlohmann::json t = {
        {"$type", "singbox"},
        {"outbounds",
         {{{"type", "urltest"},
           {"tag", "auto"},
           {"outbounds", {"vless-a", "ss-b"}},
           {"url", std::string("http://") + kWeb + "/generate_204"},
           {"interval", "1m"}},
          {{"type", "vless"}, {"tag", "vless-a"}, {"server", kServer}, {"server_port", kVlessPort}, {"uuid", kUuid}},
          {{"type", "shadowsocks"},
           {"tag", "ss-b"},
           {"server", kServer},
           {"server_port", kSsPort},
           {"method", kCipher},
           {"password", secret_}},
          {{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"final", "auto"}}}};
    return nlohmann::json{{"transport", t}}.dump();
  }
  std::string vlessTransport() const {
    nlohmann::json t = {{"$type", "vless"}, {"server", kServer}, {"port", kVlessPort}, {"uuid", kUuid}};
    return nlohmann::json{{"transport", t}}.dump();
  }

  bool startTunnel(const std::string& transport) {
    // The profile comes back as JSON text and is parsed so the liveness probe can be set before it
    // is serialized again.
    auto p = nlohmann::json::parse(HostLab::profile({{"id", "e2e"}, {"transport", transport}}, kWeb, kDns));
    p["connectivity"]["livenessProbe"] = std::string(kWeb) + ":80";
    return launchTunnelUp(LUMARIN_TUNNEL_BIN, p.dump(), "lumsb0");
  }

  // The body goes to got.bin, so -w leaves only the status code on stdout; success needs exactly
  // "200" and a byte-identical file.
  bool curl() {
    Ran r = inApp({"curl", "-sS", "--max-time", "30", "-o", dir_.file("got.bin"), "-w", "%{http_code}",
                   std::string("http://") + kWeb + "/file.bin"});
    return r.output == "200" && readFile(dir_.file("got.bin")) == readFile(web_.file("file.bin"));
  }
  double iperf(bool reverse) {
    std::vector<std::string> argv = {"iperf3", "-c", kWeb, "-t", "1", "-J"};
    if (reverse) argv.push_back("-R");
    Ran r = inApp(argv);
    // Parsing without exceptions turns empty or broken output, such as from a failed iperf3 run,
    // into a discarded value and thus a result of 0.
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (j.is_discarded()) return 0;
    // A missing byte count also yields 0, so any failure reads as no traffic.
    return j["end"]["sum_received"].value("bytes", 0.0);
  }
  void trafficFlows() {
    EXPECT_TRUE(curl()) << tunnelLog();
    // +short prints only the answer address followed by a newline.
    Ran dig = inApp({"dig", "+short", "+time=3", "+tries=2", "@" + std::string(kDns), "tunnel.test", "A"});
    EXPECT_EQ(dig.output, "203.0.113.80\n") << tunnelLog();
    // Forward sends from the app to the server; -R makes the server send to the app.
    EXPECT_GT(iperf(false), 0.0) << tunnelLog();
    EXPECT_GT(iperf(true), 0.0) << tunnelLog();
  }

};

TEST_F(SbTunnelNetns, ASingboxGroupCarriesWebDnsAndBulkTraffic) {
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(startTunnel(singboxTransport())) << tunnelLog();
  trafficFlows();
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

TEST_F(SbTunnelNetns, AVlessRecordCarriesWebDnsAndBulkTraffic) {
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(startTunnel(vlessTransport())) << tunnelLog();
  // The start-up log must name the vless transport and the server endpoint it connected to.
  EXPECT_NE(tunnelLog().find(std::string("✓ Connected via: vless → ") + kServer + ":" + std::to_string(kVlessPort)),
            std::string::npos)
      << tunnelLog();
  trafficFlows();
  // v2ray carried the flows to the web server (its access lines name them).
  EXPECT_NE(readFile(dir_.file("v2ray.log")).find(std::string("tcp:") + kWeb + ":80"), std::string::npos)
      << readFile(dir_.file("v2ray.log"));
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

TEST_F(SbTunnelNetns, ANetworkChangeRebuildsTheInstanceThroughTheRedialPath) {
  if (HasFatalFailure() || IsSkipped()) return;
  // A second server-side address that becomes the app's new gateway below.
  ip(server_, {"addr", "add", "192.0.2.254/24", "dev", "lsb1"});
  ASSERT_TRUE(startTunnel(singboxTransport())) << tunnelLog();
  ASSERT_TRUE(curl()) << tunnelLog();
  pastOwnApplyWindow();
  // Replacing the default route is the network change the tunnel must notice; it should re-apply
  // routes and rebuild its instance.
  ip(app_, {"route", "replace", "default", "via", "192.0.2.254", "dev", "lsb0"});
  ASSERT_TRUE(waitFor(kRedialScheduled)) << tunnelLog();
  ASSERT_TRUE(waitFor(kAttempt0)) << tunnelLog();
  ASSERT_TRUE(waitFor(kVerified)) << tunnelLog();
  // A fetch after the verify step shows the rebuilt instance carries traffic.
  EXPECT_TRUE(curl()) << tunnelLog();
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

}  // namespace
}  // namespace lumarin
