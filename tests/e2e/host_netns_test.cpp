// lumarin-tunnel end to end: two network namespaces of the test's own, "app"
// (lumarin-tunnel, curl, dig, iperf3, lumarinctl, tcpdump) and "server"
// (ss-server, nginx, dnsmasq, iperf3 -s), joined by a veth pair. The app's
// traffic enters the real TUN device, crosses the core and leaves as
// Shadowsocks to the server namespace; nothing can leave the machine.
//
// The server namespace carries the web and iperf3 server and the DNS server
// on loopback addresses in the benchmarking range 198.18.0.0/15. The profile
// makes that DNS server the tunnel's only one and drops that range from the
// subnets routed around the tunnel, so both are reached through it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/last_error.h"
#include "platform/settings_store.h"
#include "support/host_lab.h"

namespace lumarin {
namespace {

using testing::Child;
using testing::inNs;
using testing::Ran;
using testing::readFile;
using testing::runProgram;
using namespace std::chrono_literals;

constexpr const char* kWeb = "198.18.0.1";   // web and iperf3 in the server namespace
constexpr const char* kDns = "198.18.0.53";  // dnsmasq there
constexpr const char* kServer = "192.0.2.1";
constexpr const char* kApp = "192.0.2.2";
constexpr int kSsPort = 8388;

// The namespaces, the servers and the tunnel of one test.
class HostNetns : public testing::HostLab {
 protected:
  void SetUp() override {
    makeNamespaces("lumhost", {"curl", "dig", "iperf3", "tcpdump", "socat"});
    if (IsSkipped() || HasFatalFailure()) return;
    layOut("lhv", kApp, kServer, {kWeb, kDns});
    ip(app_, {"-6", "addr", "add", "2001:db8::2/64", "dev", "lhv0", "nodad"});
    ip(server_, {"-6", "addr", "add", "2001:db8::1/64", "dev", "lhv1", "nodad"});
    ip(app_, {"-6", "route", "add", "default", "via", "2001:db8::1", "dev", "lhv0"});
    if (HasFatalFailure()) return;
    writeAppResolvConf(kOriginalResolv);
  }

  void startServers(bool udp) {
    startSsServer(kServer, kSsPort, udp);
    if (HasFatalFailure()) return;
    startNginx(kWeb, 2 << 20, 'z');
    if (HasFatalFailure()) return;
    startDnsmasq(kDns);
    if (HasFatalFailure()) return;
    spawn(server_, {"iperf3", "-s", "-B", kWeb}, "iperf3.log");
    ASSERT_TRUE(testing::waitTcpIn(server_, kWeb, 5201)) << readFile(dir_.file("iperf3.log"));
  }

  std::string transportText() const { return HostLab::transportText(kServer, kSsPort); }
  std::string profile(nlohmann::json providerConfiguration) const {
    return HostLab::profile(providerConfiguration, kWeb, kDns);
  }

  // Starts lumarin-tunnel on profileText; returns once lumarinctl reports
  // the tunnel running (true) or the process ended (false).
  bool startTunnel(const std::string& profileText) {
    launchTunnel(LUMARIN_TUNNEL_BIN, profileText, "lumhost0");
    for (int i = 0; i < 150; ++i) {
      if (tunnelExited()) return false;
      if (ctl({"status"}).output.find("state: running") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  Ran ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {LUMARINCTL_BIN, "--socket", state_.path() + "/control.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(inNs(app_, argv));
  }
  std::string routeOf(const std::string& dst) {
    Ran r = inApp({"ip", "route", "get", dst});
    return r.output;
  }

  static constexpr const char* kOriginalResolv = "nameserver 192.0.2.1\n";
};

// The lines of a capture that are neither the tunnel's own connection to the
// server nor link-level chatter (ARP, IPv6 neighbour discovery).
std::vector<std::string> leaks(const std::string& capture, size_t& tunnelPackets) {
  std::vector<std::string> out;
  std::istringstream in(capture);
  const std::string endpoint = std::string(kServer) + "." + std::to_string(kSsPort);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("reading from")) continue;
    if (line.find(" ARP,") != std::string::npos) continue;
    bool ndp = line.find("ICMP6, neighbor") != std::string::npos || line.find("ICMP6, router") != std::string::npos ||
               line.find("multicast listener") != std::string::npos;
    if (ndp) continue;
    if (line.find(" " + endpoint + " > ") != std::string::npos ||
        line.find(" > " + endpoint + ":") != std::string::npos) {
      ++tunnelPackets;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(HostNetns, TrafficFlowsThroughTheTunnelAndNothingElseLeaves) {
  startServers(/*udp=*/true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startTunnel(profile({{"id", "e2e"}, {"transport", transportText()}}))) << tunnelLog();

  // The settings as applied: DNS in the namespace's resolv.conf, the web
  // address through the device, the server itself around it.
  std::string resolv = appResolvConf();
  ASSERT_NE(resolv.find(std::string("nameserver ") + kDns + "\n"), std::string::npos) << resolv;
  EXPECT_EQ(resolv.find(std::string("nameserver ") + kDns), resolv.find("nameserver")) << resolv;
  EXPECT_EQ(resolv.find("nameserver", resolv.find("nameserver") + 1), std::string::npos) << "the only one: " << resolv;
  EXPECT_NE(routeOf(kWeb).find("dev lumhost0"), std::string::npos) << routeOf(kWeb);
  EXPECT_NE(routeOf(kDns).find("dev lumhost0"), std::string::npos) << routeOf(kDns);
  EXPECT_NE(routeOf("203.0.113.9").find("dev lhv0"), std::string::npos) << "excluded subnets bypass the tunnel";

  Child& capture = HostLab::capture(app_, "lhv0", "cap.pcap");

  Ran curl = inApp({"curl", "-sS", "--max-time", "15", "-o", dir_.file("got.bin"), "-w", "%{http_code}",
                    std::string("http://") + kWeb + "/file.bin"});
  EXPECT_EQ(curl.output, "200");
  EXPECT_EQ(readFile(dir_.file("got.bin")), readFile(web_.file("file.bin")));

  Ran dig = inApp({"dig", "+short", "+time=3", "+tries=2", "tunnel.test", "A"});  // the tunnel's resolv.conf
  EXPECT_EQ(dig.output, "203.0.113.80\n");

  Ran iperf = inApp({"iperf3", "-c", kWeb, "-t", "1", "-J"});
  auto result = nlohmann::json::parse(iperf.output, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << iperf.output;
  EXPECT_GT(result["end"]["sum_received"].value("bytes", 0.0), 0.0) << iperf.output;

  // IPv6 into the device is refused by the core, never sent around it.
  Ran v6 = inApp({"curl", "-sS", "--max-time", "3", "http://[2001:db8:ffff::1]/"});
  EXPECT_NE(v6.status, 0);

  capture.stop();
  Ran read = runProgram({"tcpdump", "-n", "-r", dir_.file("cap.pcap")});
  size_t tunnelPackets = 0;
  auto leaked = leaks(read.output, tunnelPackets);
  EXPECT_TRUE(leaked.empty()) << "first leak: " << (leaked.empty() ? "" : leaked.front());
  EXPECT_GT(tunnelPackets, 100u);

  Ran status = ctl({"status"});
  EXPECT_NE(status.output.find("udp: on"), std::string::npos) << status.output;
  std::smatch down;
  std::string statusText = status.output;
  ASSERT_TRUE(std::regex_search(statusText, down, std::regex("bytes down: ([0-9]+)"))) << status.output;
  EXPECT_GT(std::stoull(down[1]), uint64_t{2 << 20});

  // App messages: a split-tunnel choice becomes an excluded route at once.
  EXPECT_NE(routeOf("198.19.4.4").find("dev lumhost0"), std::string::npos) << routeOf("198.19.4.4");
  EXPECT_EQ(ctl({"split-tunnel", R"({"mode": "manual", "userIps": ["198.19.4.0/24"]})"}).status, 0);
  std::string viaSplit;
  for (int i = 0; i < 50 && viaSplit.find("dev lhv0") == std::string::npos; ++i) {
    viaSplit = routeOf("198.19.4.4");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(viaSplit.find("dev lhv0"), std::string::npos) << viaSplit;
  EXPECT_EQ(ctl({"reapply"}).status, 0);
  EXPECT_EQ(ctl({"reconnect-policy", R"({"v":1})"}).status, 0);
  EXPECT_EQ(readFile(state_.path() + "/group/reconnectPolicy.json"), R"({"v":1})");
  EXPECT_EQ(ctl({"last-error"}).output, "no last disconnect error\n");

  // Stop: the process ends cleanly and the namespace is as it was.
  EXPECT_EQ(ctl({"stop"}).output, "stopping\n");
  EXPECT_EQ(waitTunnel(), 0) << tunnelLog();
  EXPECT_EQ(appResolvConf(), kOriginalResolv);
  EXPECT_NE(routeOf(kWeb).find("via 192.0.2.1 dev lhv0"), std::string::npos) << routeOf(kWeb);
  EXPECT_NE(inApp({"ip", "link", "show", "lumhost0"}).status, 0) << "the device is gone";
  EXPECT_EQ(inApp({"ip", "route", "show", "table", "27765"}).output, "");
  std::string rules = inApp({"ip", "rule", "show"}).output;
  EXPECT_EQ(rules.find("fwmark"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
}

// With every network sent into the tunnel, a tunnel that dies without its
// stop path (SIGKILL) fails closed: its device and device routes go with the
// process, but its rules and the unreachable routes behind them stay, so
// nothing reaches the servers around the tunnel. A restart cleans up after
// the dead process and carries the traffic again; after a second kill,
// `lumarinctl cleanup` puts the namespace back as it was.
// The largest TCP payload of the capture's packets from src to dst
// ("address.port" prefixes of tcpdump's line).
size_t largestPayload(const std::string& capture, const std::string& src, const std::string& dst) {
  size_t most = 0;
  std::istringstream in(capture);
  static const std::regex length(", length ([0-9]+)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find(" " + src) == std::string::npos || line.find("> " + dst) == std::string::npos) continue;
    if (std::regex_search(line, m, length)) most = std::max(most, static_cast<size_t>(std::stoul(m[1])));
  }
  return most;
}

// With the device's offloads the kernel hands the stack TCP segments far
// longer than the MTU and takes such segments from it (cutting them for the
// app), and the bytes arrive intact both ways.
TEST_F(HostNetns, TcpCrossesTheDeviceInLargeSegmentsIntactBothWays) {
  startServers(/*udp=*/false);
  if (HasFatalFailure()) return;
  std::string upload;
  for (size_t i = 0; i < (3u << 20); ++i) upload.push_back(static_cast<char>((i * 2654435761u) >> 13));
  testing::writeFile(dir_.file("up.bin"), upload);
  spawn(server_, {"socat", "-u", std::string("TCP-LISTEN:9000,bind=") + kWeb + ",reuseaddr,fork",
                  "OPEN:" + dir_.file("got-up.bin") + ",creat,append"},
        "socat.log");
  ASSERT_TRUE(testing::waitTcpIn(server_, kWeb, 9000)) << readFile(dir_.file("socat.log"));
  ASSERT_TRUE(startTunnel(profile({{"id", "e2e"}, {"transport", transportText()}}))) << tunnelLog();
  Child& capture = HostLab::capture(app_, "lumhost0", "tun.pcap");

  Ran curl = inApp({"curl", "-sS", "--max-time", "15", "-o", dir_.file("got.bin"), "-w", "%{http_code}",
                    std::string("http://") + kWeb + "/file.bin"});
  EXPECT_EQ(curl.output, "200");
  EXPECT_EQ(readFile(dir_.file("got.bin")), readFile(web_.file("file.bin")));

  Ran sent = inApp({"socat", "-u", "OPEN:" + dir_.file("up.bin"), std::string("TCP:") + kWeb + ":9000"});
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_TRUE(testing::waitUntil([&] { return readFile(dir_.file("got-up.bin")).size() >= upload.size(); }, 15s));
  EXPECT_TRUE(readFile(dir_.file("got-up.bin")) == upload) << "the upload arrived changed";

  capture.stop();
  Ran read = runProgram({"tcpdump", "-n", "-r", dir_.file("tun.pcap")});
  EXPECT_GT(largestPayload(read.output, std::string(kWeb) + ".80 ", ""), 1500u) << "download in MTU-sized segments";
  EXPECT_GT(largestPayload(read.output, "", std::string(kWeb) + ".9000:"), 1500u) << "upload in MTU-sized segments";
}

TEST_F(HostNetns, AKilledTunnelFailsClosedUntilARestartOrACleanup) {
  startServers(/*udp=*/false);
  if (HasFatalFailure()) return;
  const std::string tunnelProfile = profile({{"id", "e2e"}, {"transport", transportText()}});
  const std::string url = std::string("http://") + kWeb + "/generate_204";
  auto fetch = [&] { return inApp({"curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", url}); };
  ASSERT_TRUE(startTunnel(tunnelProfile)) << tunnelLog();
  EXPECT_EQ(fetch().output, "204");

  killTunnel();
  EXPECT_NE(inApp({"ip", "link", "show", "lumhost0"}).status, 0) << "the device went with the process";
  EXPECT_NE(inApp({"ip", "rule", "show"}).output.find("lookup 27765"), std::string::npos);
  std::string table = inApp({"ip", "route", "show", "table", "27765"}).output;
  EXPECT_NE(table.find("unreachable default"), std::string::npos) << table;
  EXPECT_EQ(table.find("lumhost0"), std::string::npos) << table;
  // Nothing leaves the namespace for the web server: the request fails at
  // once and the capture holds no packet of it.
  Child& capture = HostLab::capture(app_, "lhv0", "dead.pcap");
  Ran blocked = fetch();
  EXPECT_NE(blocked.status, 0) << blocked.output;
  EXPECT_EQ(blocked.output.find("204"), std::string::npos) << blocked.output;
  capture.stop();
  size_t tunnelPackets = 0;
  auto leaked = leaks(runProgram({"tcpdump", "-n", "-r", dir_.file("dead.pcap")}).output, tunnelPackets);
  EXPECT_TRUE(leaked.empty()) << "first leak: " << (leaked.empty() ? "" : leaked.front());
  // The dead tunnel's resolv.conf stays until someone cleans up.
  EXPECT_NE(appResolvConf(), kOriginalResolv);
  // A tool refuses to clean up under a live tunnel, not under a dead one.
  ASSERT_TRUE(startTunnel(tunnelProfile)) << tunnelLog();
  EXPECT_EQ(fetch().output, "204");
  Ran refused = ctl({"cleanup"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
  EXPECT_EQ(inApp({"ip", "route", "show", "table", "27765"}).output, "");
  EXPECT_EQ(inApp({"ip", "rule", "show"}).output.find("fwmark"), std::string::npos);

  ASSERT_TRUE(startTunnel(tunnelProfile)) << tunnelLog();
  killTunnel();
  EXPECT_NE(fetch().status, 0);
  Ran cleaned = runProgram(inNs(app_, {LUMARINCTL_BIN, "--state-dir", state_.path(), "cleanup"}));
  EXPECT_EQ(cleaned.status, 0) << cleaned.output;
  EXPECT_EQ(inApp({"ip", "route", "show", "table", "27765"}).output, "");
  std::string rules = inApp({"ip", "rule", "show"}).output;
  EXPECT_EQ(rules.find("fwmark"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
  EXPECT_EQ(appResolvConf(), kOriginalResolv);
  EXPECT_EQ(fetch().output, "204") << "around the (gone) tunnel once cleaned up";
}

TEST_F(HostNetns, ATcpOnlyServerGivesAUdpOffTunnelWhoseDnsUsesTheFallback) {
  startServers(/*udp=*/false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startTunnel(profile({{"id", "e2e"}, {"transport", transportText()}}))) << tunnelLog();
  // The fallback answers the UDP query truncated; dig asks again over TCP,
  // which the tunnel relays.
  Ran dig = inApp({"dig", "+time=5", "+tries=2", "tunnel.test", "A"});
  EXPECT_NE(dig.output.find(";; Truncated, retrying in TCP mode."), std::string::npos) << dig.output;
  EXPECT_NE(dig.output.find("tunnel.test.\t\t0\tIN\tA\t203.0.113.80"), std::string::npos) << dig.output;
  EXPECT_NE(dig.output.find(std::string("(") + kDns + ") (TCP)"), std::string::npos) << dig.output;
  // The UDP verdict may settle after the start; once it has, the status says so.
  std::string status;
  for (int i = 0; i < 150 && status.find("udp: off") == std::string::npos; ++i) {
    status = ctl({"status"}).output;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(status.find("udp: off"), std::string::npos) << status;
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

TEST_F(HostNetns, ABadProfileFailsTheStartWithTheStoredError) {
  // No servers are needed: the profile is refused before any connection.
  ASSERT_FALSE(startTunnel(profile({{"id", "e2e"}, {"transport", 42}})));
  EXPECT_EQ(waitTunnel(), 1);
  EXPECT_NE(tunnelLog().find("Failed to retrieve the transport configuration."), std::string::npos) << tunnelLog();
  EXPECT_NE(tunnelLog().find("lumarin-tunnel: the tunnel did not start: ERR_INVALID_CONFIG"), std::string::npos)
      << tunnelLog();
  auto standard = platform::SettingsStore::open(state_.path() + "/standard-settings.json");
  ASSERT_TRUE(standard) << standard.error().text();
  auto bytes = (*standard)->data(host::kLastDisconnectErrorKey);
  ASSERT_TRUE(bytes);
  auto record = host::decodeLastErrorIPCData(*bytes);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->errorCode, "ERR_INVALID_CONFIG");
  EXPECT_EQ(record->errorJson, R"({"code":"ERR_INVALID_CONFIG","message":"config is not a String"})");
  // Nothing of the tunnel stays behind.
  EXPECT_EQ(appResolvConf(), kOriginalResolv);
  EXPECT_NE(inApp({"ip", "link", "show", "lumhost0"}).status, 0);
}

}  // namespace
}  // namespace lumarin
