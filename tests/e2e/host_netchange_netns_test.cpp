// lumarin-tunnel across network changes, end to end: an "app" namespace
// (lumarin-tunnel, curl) and a "server" namespace (ss-server, nginx,
// dnsmasq on its loopback) joined by veth pairs that the tests take down,
// re-route and replace. After each change the tunnel's log must show what
// the host did (settings cleared, re-applied, rebuilt in place) and curl
// must reach the web server through the tunnel again. Nothing can leave the
// machine: the namespaces have no link to the outside, and the web and DNS
// server lives on the server namespace's loopback at 198.18.0.1, in the
// benchmarking range the profile takes out of the subnets routed around the
// tunnel (and names as the tunnel's only DNS server).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "host/tunnel_settings.h"
#include "support/netns_pair.h"
#include "support/nginx.h"
#include "support/peers.h"

namespace lumarin {
namespace {

using testing::Child;
using testing::EnterNetns;
using testing::Ran;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;
using namespace std::chrono_literals;

constexpr const char* kWeb = "198.18.0.1";      // nginx and dnsmasq, on the server's loopback
constexpr const char* kSs = "203.0.113.1";      // ss-server, on the server's loopback
constexpr const char* kGatewayA = "192.0.2.1";  // the server's end of the first veth
constexpr const char* kGatewayB = "198.51.100.1";
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr int kSsPort = 8388;
constexpr const char* kDevice = "lumnc0";

// What every in-place rebuild logs once its settle delay has passed.
constexpr const char* kSettled = "[redial] network settled - in-process rebuild";
constexpr const char* kAttempt0 = "[redial] attempt 0 — in-process rebuild (fresh box) + verify";
constexpr const char* kRedialScheduled = "routes re-applied, re-dial scheduled";
constexpr const char* kCleared = "not satisfied: the tunnel settings cleared, no re-dial";

// The ways attempt 0 can end on a plain Shadowsocks tunnel: the core says it
// has no in-core transport to probe, or (while the core cannot answer the
// probe at all) the attempt counts as unverified and the ladder goes on.
bool attemptEnded(const std::string& text) {
  return text.find(
             "[redial] no in-core transport to probe (plain Lumarin/Shadowsocks) — keeping the rebuilt tunnel, "
             "stopping the ladder (attempt 0)") != std::string::npos ||
         text.find("[redial] connectivity VERIFIED — recovered (attempt 0)") != std::string::npos ||
         text.find("[redial] attempt 0 still black-holed — retrying in 4s") != std::string::npos;
}

std::vector<std::string> inNs(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

bool waitTcpIn(const std::string& ns, const std::string& host, uint16_t port) {
  bool ok = false;
  std::thread([&] {
    EnterNetns in(ns);
    ok = in.ok() && testing::waitTcpAddress(host, port, 10s);
  }).join();
  return ok;
}

class HostNetchangeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root (run the e2e tests as root)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun on this machine";
    for (const char* p : {"ip", "ss-server", "nginx", "dnsmasq", "curl"})
      if (!testing::haveProgram(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    static int counter = 0;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    app_ = "lumnc-app-" + tag;
    server_ = "lumnc-srv-" + tag;
    if (runProgram({"ip", "netns", "add", app_}).status != 0) GTEST_SKIP() << "this machine refuses network namespaces";
    made_.push_back(app_);
    ASSERT_EQ(runProgram({"ip", "netns", "add", server_}).status, 0);
    made_.push_back(server_);
    for (const char* ns : {app_.c_str(), server_.c_str()}) ip(ns, {"link", "set", "lo", "up"});
    ip(server_, {"addr", "add", std::string(kWeb) + "/32", "dev", "lo"});
    ip(server_, {"addr", "add", std::string(kSs) + "/32", "dev", "lo"});
    addVeth("lnca", "192.0.2.2/24", std::string(kGatewayA) + "/24");
    ip(app_, {"route", "add", "default", "via", kGatewayA, "dev", "lnca0"});
    if (HasFatalFailure()) return;
    startServers();
    if (HasFatalFailure()) return;
    startTunnel();
  }

  void TearDown() override {
    stopTunnel();
    children_.clear();
    nginx_.reset();
    for (const auto& ns : made_) runProgram({"ip", "netns", "del", ns});
  }

  // `ip -n ns args...`, which must succeed.
  void ip(const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = runProgram(argv);
    ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.output;
  }

  // A veth pair <prefix>0 (app) / <prefix>1 (server) with the two addresses.
  void addVeth(const std::string& prefix, const std::string& appAddr, const std::string& serverAddr) {
    Ran r = runProgram({"ip", "link", "add", prefix + "0", "netns", app_, "type", "veth", "peer", "name", prefix + "1",
                        "netns", server_});
    ASSERT_EQ(r.status, 0) << r.output;
    ip(app_, {"addr", "add", appAddr, "dev", prefix + "0"});
    ip(server_, {"addr", "add", serverAddr, "dev", prefix + "1"});
    ip(app_, {"link", "set", prefix + "0", "up"});
    ip(server_, {"link", "set", prefix + "1", "up"});
  }

  void startServers() {
    secret_ = "netchange secret " + std::to_string(getpid());
    spawn(server_, {"ss-server", "-s", kSs, "-p", std::to_string(kSsPort), "-k", secret_, "-m", kCipher, "-u"},
          "ss.log");
    writeFile(web_.file("file.bin"), std::string(256 << 10, 'n'));
    nginx_ = std::make_unique<testing::Nginx>(web_,
                                              std::string("server { listen ") + kWeb + ":80; root " + web_.path() +
                                                  "; location = /generate_204 { return 204; } }\n",
                                              std::vector<std::pair<std::string, uint16_t>>{},
                                              std::vector<std::string>{"ip", "netns", "exec", server_});
    spawn(server_,
          {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
           std::string("--listen-address=") + kWeb, "--bind-interfaces", "--port=53", "--user=root",
           "--pid-file=" + dir_.file("dnsmasq.pid"), "--address=/tunnel.test/203.0.113.80"},
          "dnsmasq.log");
    ASSERT_TRUE(waitTcpIn(server_, kSs, kSsPort)) << readFile(dir_.file("ss.log"));
    ASSERT_TRUE(waitTcpIn(server_, kWeb, 80)) << nginx_->logs();
    ASSERT_TRUE(waitTcpIn(server_, kWeb, 53)) << readFile(dir_.file("dnsmasq.log"));
  }

  void startTunnel() {
    std::string userinfo = base64::encode(std::string(kCipher) + ":" + secret_, base64::Encoding::RawURL);
    std::string transport = "transport: 'ss://" + userinfo + "@" + kSs + ":" + std::to_string(kSsPort) + "'";
    std::vector<std::string> excluded;
    for (auto& cidr : host::defaultBaseExcludedSubnets())
      if (cidr != "198.18.0.0/15") excluded.push_back(cidr);
    writeFile(dir_.file("profile.json"),
              nlohmann::json{{"providerConfiguration", {{"id", "netchange"}, {"transport", transport}}},
                             {"includeAllNetworks", true},
                             {"connectivity",
                              {{"tcpURLs", {std::string("http://") + kWeb + "/generate_204"}},
                               {"dnsResolver", std::string(kWeb) + ":53"}}},
                             {"network", {{"dnsServers", {kWeb}}, {"baseExcludedSubnets", excluded}}}}
                  .dump());
    tunnel_ = Child::start(inNs(app_, {LUMARIN_TUNNEL_BIN, "up", "--profile", dir_.file("profile.json"), "--state-dir",
                                       state_.path(), "--device", kDevice, "--resolv-conf", ""}),
                           dir_.file("tunnel.log"));
    ASSERT_TRUE(waitFor("lumarin-tunnel: tunnel up on")) << log();
    ASSERT_TRUE(curl()) << log();
  }

  // Stops lumarin-tunnel by its pid; its exit status, -1 when it had to be killed.
  int stopTunnel() {
    if (tunnel_.pid() <= 0) return -1;
    kill(tunnel_.pid(), SIGTERM);
    for (int i = 0; i < 300; ++i) {
      int st = 0;
      if (waitpid(tunnel_.pid(), &st, WNOHANG) == tunnel_.pid()) {
        tunnel_ = Child();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    tunnel_.stop();
    return -1;
  }

  void spawn(const std::string& ns, std::vector<std::string> argv, const std::string& logName) {
    children_.push_back(std::make_unique<Child>(Child::start(inNs(ns, std::move(argv)), dir_.file(logName))));
  }

  std::string log() const { return readFile(dir_.file("tunnel.log")); }
  // The log from the end of the last line waitFor found.
  std::string unread() const { return log().substr(std::min(mark_, log().size())); }

  // Waits (at most 30 s) for a log line holding text after the last one
  // found, moves past it and returns the whole line.
  std::optional<std::string> waitFor(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      std::string all = log();
      size_t at = all.find(text, mark_);
      if (at != std::string::npos) {
        size_t bol = all.rfind('\n', at);
        bol = bol == std::string::npos ? 0 : bol + 1;
        size_t eol = all.find('\n', at);
        if (eol == std::string::npos) eol = all.size();
        mark_ = std::min(eol + 1, all.size());
        return all.substr(bol, eol - bol);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Waits for attempt 0 of a ladder to end, leaving the mark where it was.
  bool waitForAttemptEnd() {
    for (int i = 0; i < 600; ++i) {
      if (attemptEnded(unread())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One download of the web server's file through the tunnel.
  bool curl() {
    Ran r = runProgram(inNs(app_, {"curl", "-sS", "--max-time", "15", "-o", dir_.file("got.bin"), "-w", "%{http_code}",
                                   std::string("http://") + kWeb + "/file.bin"}));
    return r.output == "200" && readFile(dir_.file("got.bin")) == readFile(web_.file("file.bin"));
  }

  // A path change this soon after the tunnel's own settings apply counts as
  // its echo and is not redialled; the tests change paths after that.
  static void pastOwnApplyWindow() { std::this_thread::sleep_for(3200ms); }

  std::string app_, server_, secret_;
  std::vector<std::string> made_;
  TempDir dir_, web_, state_;
  std::unique_ptr<testing::Nginx> nginx_;
  std::vector<std::unique_ptr<Child>> children_;
  Child tunnel_;
  size_t mark_ = 0;
};

TEST_F(HostNetchangeNetns, ALinkThatGoesDownClearsTheSettingsAndItsReturnRebuildsTheTunnel) {
  pastOwnApplyWindow();
  ip(app_, {"link", "set", "lnca0", "down"});
  auto cleared = waitFor(kCleared);
  ASSERT_TRUE(cleared) << log();
  EXPECT_TRUE(cleared->starts_with("[net] path update: unsatisfied (No network route), ")) << *cleared;
  // Cleared: the device no longer carries the web server's route.
  EXPECT_EQ(runProgram(inNs(app_, {"ip", "route", "get", kWeb})).output.find("dev " + std::string(kDevice)),
            std::string::npos);

  ip(app_, {"link", "set", "lnca0", "up"});
  ip(app_, {"route", "add", "default", "via", kGatewayA, "dev", "lnca0"});
  auto back = waitFor(kRedialScheduled);
  ASSERT_TRUE(back) << log();
  EXPECT_TRUE(back->starts_with("[net] path update: satisfied, ")) << *back;
  EXPECT_NE(back->find(" - a change (was: unsatisfied (No network route)"), std::string::npos) << *back;
  ASSERT_TRUE(waitFor(kSettled)) << log();
  ASSERT_TRUE(waitFor(kAttempt0)) << log();
  ASSERT_TRUE(waitForAttemptEnd()) << log();
  EXPECT_NE(runProgram(inNs(app_, {"ip", "route", "get", kWeb})).output.find("dev " + std::string(kDevice)),
            std::string::npos);
  EXPECT_TRUE(curl()) << log();
  EXPECT_EQ(stopTunnel(), 0) << log();
  // The paths' gateways and local addresses reached the log redacted.
  EXPECT_EQ(log().find("192.0.2."), std::string::npos) << log();
}

TEST_F(HostNetchangeNetns, ANewDefaultGatewayRebuildsTheTunnelAndAStopDuringTheNextRedialEndsIt) {
  ip(server_, {"addr", "add", "192.0.2.254/24", "dev", "lnca1"});
  pastOwnApplyWindow();
  ip(app_, {"route", "replace", "default", "via", "192.0.2.254", "dev", "lnca0"});
  ASSERT_TRUE(waitFor(kRedialScheduled)) << log();
  ASSERT_TRUE(waitFor(kSettled)) << log();
  ASSERT_TRUE(waitFor(kAttempt0)) << log();
  ASSERT_TRUE(waitForAttemptEnd()) << log();
  // The re-applied settings send the excluded subnets to the new gateway.
  std::string excluded = runProgram(inNs(app_, {"ip", "route", "get", "203.0.113.9"})).output;
  EXPECT_NE(excluded.find("via 192.0.2.254 dev lnca0"), std::string::npos) << excluded;
  EXPECT_TRUE(curl()) << log();

  // Back to the first gateway (the ladder's own apply is over 3 s old by
  // now); the stop arrives while attempt 0 waits for its verification, and
  // nothing of that ladder runs after it.
  std::this_thread::sleep_for(500ms);
  ip(app_, {"route", "replace", "default", "via", kGatewayA, "dev", "lnca0"});
  ASSERT_TRUE(waitFor(kAttempt0)) << log();
  EXPECT_EQ(stopTunnel(), 0) << log();
  ASSERT_TRUE(waitFor("Stopping tunnel, reason: 1")) << log();
  EXPECT_EQ(unread().find("[redial]"), std::string::npos) << unread();
  // The stop took the tunnel's routes and rules away.
  EXPECT_EQ(runProgram(inNs(app_, {"ip", "rule", "show"})).output.find("fwmark"), std::string::npos);
  EXPECT_NE(runProgram(inNs(app_, {"ip", "route", "get", kWeb})).output.find("dev lnca0"), std::string::npos);
}

TEST_F(HostNetchangeNetns, MovingToASecondLinkWithANewAddressRedialsOnceAndTrafficFollows) {
  addVeth("lncb", "198.51.100.2/24", std::string(kGatewayB) + "/24");
  pastOwnApplyWindow();
  // The new link gets a default route of its own, then the old link goes
  // down: two path changes in a row, one ladder.
  ip(app_, {"route", "add", "default", "via", kGatewayB, "dev", "lncb0", "metric", "10"});
  ip(app_, {"link", "set", "lnca0", "down"});
  ASSERT_TRUE(waitFor(kRedialScheduled)) << log();
  ASSERT_TRUE(waitFor(kSettled)) << log();
  ASSERT_TRUE(waitFor(kAttempt0)) << log();
  ASSERT_TRUE(waitForAttemptEnd()) << log();
  std::string all = log();
  size_t settled = 0;
  for (size_t at = all.find(kSettled); at != std::string::npos; at = all.find(kSettled, at + 1)) ++settled;
  EXPECT_EQ(settled, 1u) << all;
  std::string excluded = runProgram(inNs(app_, {"ip", "route", "get", "203.0.113.9"})).output;
  EXPECT_NE(excluded.find("via 198.51.100.1 dev lncb0"), std::string::npos) << excluded;
  // Only the new link is left, so this download went through it.
  EXPECT_TRUE(curl()) << log();
  EXPECT_EQ(stopTunnel(), 0) << log();
}

}  // namespace
}  // namespace lumarin
