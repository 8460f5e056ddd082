// lumarin-tunnel with an `awg` transport, end to end: two network namespaces
// of the test's own, "app" (lumarin-tunnel, curl, dig, iperf3, tcpdump) and
// "server" (the peer, wireguard-go or the AmneziaWG reference device, with
// nginx, dnsmasq and an iperf3 server behind it on the peer's tunnel
// address), joined by a veth pair. The app's traffic enters the real TUN
// device, crosses the core, rides the AmneziaWG device's own stack and
// leaves as WireGuard datagrams to the peer; nothing else leaves the app
// namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engines/awg/crypto.h"
#include "engines/awg/uapi.h"
#include "support/awg_lab.h"
#include "support/host_lab.h"

namespace lumarin {
namespace {

using testing::Child;
using testing::Ran;
using testing::readFile;
using testing::runProgram;
using namespace std::chrono_literals;

constexpr const char* kPeerTun = "198.18.0.1";  // the peer's tunnel address: web, DNS, iperf3
constexpr const char* kOurs = "198.18.0.2";     // the device's address inside the tunnel
constexpr const char* kServer = "192.0.2.1";
constexpr const char* kApp = "192.0.2.2";
constexpr int kPeerPort = 51820;
constexpr size_t kFileSize = 8 << 20;

constexpr const char* kAttempt0 = "[redial] attempt 0 — in-process rebuild (fresh box) + verify";
constexpr const char* kRedialScheduled = "routes re-applied, re-dial scheduled";
constexpr const char* kVerified = "[redial] connectivity VERIFIED — recovered (attempt 0)";

// The AmneziaWG reference device, built once per run (cached across runs).
std::string amneziaPeer(std::string& why) {
  Ran r = runProgram({std::string(LUMARIN_SOURCE_DIR) + "/scripts/go_peer", "amneziawg"});
  if (r.status != 0) {
    why = "the AmneziaWG reference peer could not be built: " + r.output;
    return "";
  }
  std::string path = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

class AwgTunnelNetns : public testing::HostLab {
 protected:
  void SetUp() override {
    makeNamespaces("lumawg", {"curl", "dig", "iperf3", "tcpdump", "wireguard-go"});
    if (IsSkipped() || HasFatalFailure()) return;
    layOut("law", kApp, kServer);
    if (HasFatalFailure()) return;
    writeAppResolvConf("nameserver 192.0.2.1\n");
    ourKey_ = awg::newPrivateKey();
    peerKey_ = awg::newPrivateKey();
    ifname_ = "lawp" + std::to_string(getpid() % 100000);
  }

  // Starts (or restarts) the peer program in the server namespace with
  // obfuscation lines `extra`, and brings its interface up.
  void startPeer(const std::string& program, const std::string& socketDir, const std::string& extra = "") {
    if (peer_) peer_->stop();
    peer_ = &spawn(server_, {"env", "LOG_LEVEL=verbose", program, "-f", ifname_}, "peer.log");
    std::string sock = socketDir + "/" + ifname_ + ".sock";
    // The peer answers on its control socket once it is up.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return testing::uapiExchange(sock, "get=1\n\n").find("errno=0") != std::string::npos; }, 5s))
        << readFile(dir_.file("peer.log"));
    std::string set = "set=1\nprivate_key=" + awg::hexKey(peerKey_) + "\nlisten_port=" + std::to_string(kPeerPort) +
                      "\n" + extra + "replace_peers=true\npublic_key=" + awg::hexKey(awg::publicKeyOf(ourKey_)) +
                      "\nallowed_ip=" + kOurs + "/32\n\n";
    std::string reply = testing::uapiExchange(sock, set);
    ASSERT_NE(reply.find("errno=0"), std::string::npos) << reply;
    ip(server_, {"addr", "add", std::string(kPeerTun) + "/24", "dev", ifname_});
    ip(server_, {"link", "set", ifname_, "up"});
  }

  // Debian's wireguard-go as the peer, with the servers behind it.
  void startWireguardGoLab() {
    startPeer("wireguard-go", "/var/run/wireguard");
    if (HasFatalFailure()) return;
    startServers();
  }

  void startServers() {
    startNginx(kPeerTun, kFileSize, 'w');
    if (HasFatalFailure()) return;
    startDnsmasq(kPeerTun);
    if (HasFatalFailure()) return;
    spawn(server_, {"iperf3", "-s", "-B", kPeerTun}, "iperf3.log");
    ASSERT_TRUE(testing::waitTcpIn(server_, kPeerTun, 5201)) << readFile(dir_.file("iperf3.log"));
  }

  // The configuration text of the tunnel: an `awg` transport with `doc`'s
  // interface keys added.
  std::string transportText(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json t = {{"$type", "awg"},
                        {"privateKey", awg::hexKey(ourKey_)},
                        {"address", {std::string(kOurs) + "/32"}},
                        {"dns", {kPeerTun}},
                        {"keepaliveTimeout", "2"},
                        {"rekeyTimeout", "1"},
                        {"peers",
                         {{{"publicKey", awg::hexKey(awg::publicKeyOf(peerKey_))},
                           {"endpoint", std::string(kServer) + ":" + std::to_string(kPeerPort)},
                           {"allowedIps", {"0.0.0.0/0"}}}}}};
    t.update(extra);
    return nlohmann::json{{"transport", t}}.dump();
  }

  bool startTunnel(const std::string& transport) {
    auto p = nlohmann::json::parse(profile({{"id", "e2e"}, {"transport", transport}}, kPeerTun, kPeerTun));
    p["connectivity"]["livenessProbe"] = std::string(kPeerTun) + ":80";
    return launchTunnelUp(LUMARIN_TUNNEL_BIN, p.dump(), "lumawg0");
  }

  bool curl(const std::string& extra = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-o", dir_.file("got.bin"), "-w",
                                     "%{http_code}", std::string("http://") + kPeerTun + "/file.bin"};
    if (!extra.empty()) argv.insert(argv.begin() + 1, extra);
    Ran r = inApp(argv);
    return r.output == "200" && readFile(dir_.file("got.bin")) == readFile(web_.file("file.bin"));
  }

  // iperf3 for one second, upload or (reverse) download; bytes received.
  double iperf(bool reverse) {
    std::vector<std::string> argv = {"iperf3", "-c", kPeerTun, "-t", "1", "-J"};
    if (reverse) argv.push_back("-R");
    Ran r = inApp(argv);
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (j.is_discarded()) return 0;
    return j["end"]["sum_received"].value("bytes", 0.0);
  }

  Child& capture() {
    return HostLab::capture(app_, "law0", "cap.pcap");
  }
  // Lines of the capture that are neither the device's datagrams to and from
  // the peer nor link-level chatter; counts the device's datagrams.
  std::vector<std::string> leaks(size_t& deviceDatagrams) {
    Ran read = runProgram({"tcpdump", "-n", "-r", dir_.file("cap.pcap")});
    std::vector<std::string> out;
    std::istringstream in(read.output);
    const std::string peer = std::string(kServer) + "." + std::to_string(kPeerPort);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.starts_with("reading from") || line.find(" ARP,") != std::string::npos) continue;
      if (line.find("ICMP6") != std::string::npos) continue;
      bool device = (line.find(" > " + peer + ": UDP") != std::string::npos ||
                     line.find(" " + peer + " > ") != std::string::npos) &&
                    line.find("UDP") != std::string::npos;
      if (device) {
        ++deviceDatagrams;
        continue;
      }
      out.push_back(line);
    }
    return out;
  }

  awg::Key ourKey_{}, peerKey_{};
  std::string ifname_;
  Child* peer_ = nullptr;
};

TEST_F(AwgTunnelNetns, TrafficRidesTheDeviceAndOnlyItsDatagramsLeave) {
  startWireguardGoLab();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startTunnel(transportText())) << tunnelLog();
  EXPECT_NE(tunnelLog().find("✓ Connected via: AmneziaWG 3.0 → 192.0.2.1:51820  [peer]  (no obfuscation, mtu 1280)"),
            std::string::npos)
      << tunnelLog();

  Child& cap = capture();
  EXPECT_TRUE(curl()) << tunnelLog();
  Ran dig = inApp({"dig", "+short", "+time=3", "+tries=2", "tunnel.test", "A"});  // UDP, through the tunnel
  EXPECT_EQ(dig.output, "203.0.113.80\n") << tunnelLog();
  EXPECT_GT(iperf(false), 0.0) << tunnelLog();
  EXPECT_GT(iperf(true), 0.0) << tunnelLog();
  cap.stop();
  size_t datagrams = 0;
  auto leaked = leaks(datagrams);
  EXPECT_TRUE(leaked.empty()) << "first leak: " << (leaked.empty() ? "" : leaked.front());
  EXPECT_GT(datagrams, 1000u);
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

TEST_F(AwgTunnelNetns, SeventeenParallelFlowsCapEveryConnectionsBuffers) {
  startWireguardGoLab();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startTunnel(transportText())) << tunnelLog();
  // Slow downloads keep 17 flows open at once; they are stopped by pid at
  // the end.
  for (int i = 0; i < 17; ++i)
    spawn(app_,
          {"curl", "-sS", "--limit-rate", "32k", "-o", "/dev/null", std::string("http://") + kPeerTun + "/file.bin"},
          "slow" + std::to_string(i) + ".log");
  auto line = waitFor("flows open → per-connection buffer cap 128 KiB (logged once per session)");
  ASSERT_TRUE(line) << tunnelLog();
  EXPECT_NE(line->find("] [awg] 17 flows open"), std::string::npos) << *line;
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

TEST_F(AwgTunnelNetns, ThePeerRestartedByPidIsReachedAgain) {
  startWireguardGoLab();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startTunnel(transportText())) << tunnelLog();
  ASSERT_TRUE(curl()) << tunnelLog();
  pid_t old = peer_->pid();
  startPeer("wireguard-go", "/var/run/wireguard");
  if (HasFatalFailure()) return;
  EXPECT_NE(peer_->pid(), old);
  // The new peer knows no session: the device hears nothing back, starts a
  // new handshake, and the download goes through on it.
  EXPECT_TRUE(curl()) << tunnelLog();
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

TEST_F(AwgTunnelNetns, ANetworkChangeRebuildsTheDeviceThroughTheRedialPath) {
  startWireguardGoLab();
  if (HasFatalFailure()) return;
  ip(server_, {"addr", "add", "192.0.2.254/24", "dev", "law1"});
  ASSERT_TRUE(startTunnel(transportText())) << tunnelLog();
  ASSERT_TRUE(curl()) << tunnelLog();
  pastOwnApplyWindow();
  ip(app_, {"route", "replace", "default", "via", "192.0.2.254", "dev", "law0"});
  ASSERT_TRUE(waitFor(kRedialScheduled)) << tunnelLog();
  ASSERT_TRUE(waitFor(kAttempt0)) << tunnelLog();
  // The redial parses the configuration again: a second device, shaken
  // hands, proven by the liveness probe through it.
  ASSERT_TRUE(waitFor("━━━━━ VPN route selection ━━━━━")) << tunnelLog();
  ASSERT_TRUE(waitFor(kVerified)) << tunnelLog();
  EXPECT_TRUE(curl()) << tunnelLog();
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

TEST_F(AwgTunnelNetns, TheCommandLineToolChecksConnectsAndFetchesThroughTheDevice) {
  startWireguardGoLab();
  if (HasFatalFailure()) return;
  const std::string cfg = dir_.file("awg.json"), err = dir_.file("cli.err");
  testing::writeFile(cfg, transportText());
  // The tool in the app namespace, its diagnostics apart from what it prints.
  auto lumarin = [&](const std::string& args, const std::string& input = "") {
    std::string cmd = std::string(LUMARIN_BIN) + " " + args + " 2>" + err;
    if (!input.empty()) cmd = "printf '" + input + "' | " + cmd;
    return inApp({"sh", "-c", cmd});
  };

  Ran check = lumarin("check " + cfg);
  ASSERT_EQ(check.status, 0) << check.output << readFile(err);
  auto j = nlohmann::json::parse(check.output, nullptr, false);
  EXPECT_EQ(j.value("firstHop", ""), std::string(kServer) + ":" + std::to_string(kPeerPort)) << check.output;

  Ran fetch = lumarin("fetch " + cfg + " http://" + kPeerTun + "/file.bin >" + dir_.file("got.bin"));
  EXPECT_EQ(fetch.status, 0) << readFile(err);
  EXPECT_TRUE(readFile(dir_.file("got.bin")) == readFile(web_.file("file.bin"))) << readFile(err);

  Ran conn = lumarin("connect " + cfg + " " + kPeerTun + ":80", "GET /generate_204 HTTP/1.0\\r\\n\\r\\n");
  EXPECT_EQ(conn.status, 0) << readFile(err);
  EXPECT_TRUE(conn.output.starts_with("HTTP/1.1 204")) << conn.output << readFile(err);

  // One DNS question for tunnel.test as a datagram; dnsmasq's answer holds
  // its address, 203.0.113.80.
  const std::string query = "\\022\\064\\001\\000\\000\\001\\000\\000\\000\\000\\000\\000"
                            "\\006tunnel\\004test\\000\\000\\001\\000\\001";
  Ran udp = lumarin("connect --udp " + cfg + " " + kPeerTun + ":53", query);
  EXPECT_EQ(udp.status, 0) << readFile(err);
  EXPECT_TRUE(udp.output.starts_with("\x12\x34")) << readFile(err);
  EXPECT_NE(udp.output.find(std::string("\xcb\x00\x71\x50", 4)), std::string::npos) << readFile(err);
}

TEST_F(AwgTunnelNetns, TheAmneziaWGReferencePeerWithObfuscation) {
  std::string why;
  std::string program = amneziaPeer(why);
  if (program.empty()) GTEST_SKIP() << why;
  const std::string knobs = "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4567890\n";
  startPeer(program, "/var/run/amneziawg", knobs);
  if (HasFatalFailure()) return;
  startServers();
  if (HasFatalFailure()) return;
  nlohmann::json obf = {{"jc", 4},          {"jmin", 40},         {"jmax", 70},         {"s1", 15},
                        {"s2", 18},         {"h1", "1234567"},    {"h2", "2345678"},    {"h3", "3456789"},
                        {"h4", "4567890"},  {"keepaliveTimeout", ""}, {"rekeyTimeout", ""}};
  ASSERT_TRUE(startTunnel(transportText(obf))) << tunnelLog();
  EXPECT_NE(tunnelLog().find("✓ Connected via: AmneziaWG 1.5 → 192.0.2.1:51820  [peer]  (junk, padding, custom "
                             "headers, mtu 1280)"),
            std::string::npos)
      << tunnelLog();
  Child& cap = capture();
  EXPECT_TRUE(curl()) << tunnelLog();
  Ran dig = inApp({"dig", "+short", "+time=3", "+tries=2", "tunnel.test", "A"});
  EXPECT_EQ(dig.output, "203.0.113.80\n") << tunnelLog();
  EXPECT_GT(iperf(true), 0.0) << tunnelLog();
  cap.stop();
  size_t datagrams = 0;
  auto leaked = leaks(datagrams);
  EXPECT_TRUE(leaked.empty()) << "first leak: " << (leaked.empty() ? "" : leaked.front());
  EXPECT_GT(datagrams, 1000u);
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

}  // namespace
}  // namespace lumarin
