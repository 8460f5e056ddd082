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

#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/host_lab.h"

namespace lumarin {
namespace {

using testing::inNs;
using testing::Ran;
using testing::readFile;
using testing::runProgram;
using namespace std::chrono_literals;

constexpr const char* kWeb = "198.18.0.1";      // nginx and dnsmasq, on the server's loopback
constexpr const char* kSs = "203.0.113.1";      // ss-server, on the server's loopback
constexpr const char* kGatewayA = "192.0.2.1";  // the server's end of the first veth
constexpr const char* kGatewayB = "198.51.100.1";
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

class HostNetchangeNetns : public testing::HostLab {
 protected:
  void SetUp() override {
    makeNamespaces("lumnc", {"curl"});
    if (IsSkipped() || HasFatalFailure()) return;
    ip(server_, {"addr", "add", std::string(kWeb) + "/32", "dev", "lo"});
    ip(server_, {"addr", "add", std::string(kSs) + "/32", "dev", "lo"});
    addVeth("lnca", "192.0.2.2/24", std::string(kGatewayA) + "/24");
    ip(app_, {"route", "add", "default", "via", kGatewayA, "dev", "lnca0"});
    if (HasFatalFailure()) return;
    startServers();
    if (HasFatalFailure()) return;
    startTunnel();
  }

  void startServers() {
    startSsServer(kSs, kSsPort, /*udp=*/true);
    if (HasFatalFailure()) return;
    startNginx(kWeb, 256 << 10, 'n');
    if (HasFatalFailure()) return;
    startDnsmasq(kWeb);
  }

  void startTunnel() {
    launchTunnel(LUMARIN_TUNNEL_BIN,
                 profile({{"id", "netchange"}, {"transport", transportText(kSs, kSsPort)}}, kWeb, kWeb), kDevice,
                 {"--resolv-conf", ""});
    ASSERT_TRUE(waitFor("lumarin-tunnel: tunnel up on")) << tunnelLog();
    ASSERT_TRUE(curl()) << tunnelLog();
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
};

TEST_F(HostNetchangeNetns, ALinkThatGoesDownClearsTheSettingsAndItsReturnRebuildsTheTunnel) {
  pastOwnApplyWindow();
  ip(app_, {"link", "set", "lnca0", "down"});
  auto cleared = waitFor(kCleared);
  ASSERT_TRUE(cleared) << tunnelLog();
  EXPECT_TRUE(cleared->starts_with("[net] path update: unsatisfied (No network route), ")) << *cleared;
  // Cleared (the line comes first, the clearing follows it): the device no
  // longer carries the web server's route.
  EXPECT_TRUE(testing::waitUntil([&] {
    return runProgram(inNs(app_, {"ip", "route", "get", kWeb})).output.find("dev " + std::string(kDevice)) ==
           std::string::npos;
  }))
      << runProgram(inNs(app_, {"ip", "route", "get", kWeb})).output;

  ip(app_, {"link", "set", "lnca0", "up"});
  ip(app_, {"route", "add", "default", "via", kGatewayA, "dev", "lnca0"});
  auto back = waitFor(kRedialScheduled);
  ASSERT_TRUE(back) << tunnelLog();
  EXPECT_TRUE(back->starts_with("[net] path update: satisfied, ")) << *back;
  EXPECT_NE(back->find(" - a change (was: unsatisfied (No network route)"), std::string::npos) << *back;
  ASSERT_TRUE(waitFor(kSettled)) << tunnelLog();
  ASSERT_TRUE(waitFor(kAttempt0)) << tunnelLog();
  ASSERT_TRUE(waitForAttemptEnd()) << tunnelLog();
  EXPECT_NE(runProgram(inNs(app_, {"ip", "route", "get", kWeb})).output.find("dev " + std::string(kDevice)),
            std::string::npos);
  EXPECT_TRUE(curl()) << tunnelLog();
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
  // The paths' gateways and local addresses reached the log redacted.
  EXPECT_EQ(tunnelLog().find("192.0.2."), std::string::npos) << tunnelLog();
}

TEST_F(HostNetchangeNetns, ANewDefaultGatewayRebuildsTheTunnelAndAStopDuringTheNextRedialEndsIt) {
  ip(server_, {"addr", "add", "192.0.2.254/24", "dev", "lnca1"});
  pastOwnApplyWindow();
  ip(app_, {"route", "replace", "default", "via", "192.0.2.254", "dev", "lnca0"});
  ASSERT_TRUE(waitFor(kRedialScheduled)) << tunnelLog();
  ASSERT_TRUE(waitFor(kSettled)) << tunnelLog();
  ASSERT_TRUE(waitFor(kAttempt0)) << tunnelLog();
  ASSERT_TRUE(waitForAttemptEnd()) << tunnelLog();
  // The re-applied settings send the excluded subnets to the new gateway.
  std::string excluded = runProgram(inNs(app_, {"ip", "route", "get", "203.0.113.9"})).output;
  EXPECT_NE(excluded.find("via 192.0.2.254 dev lnca0"), std::string::npos) << excluded;
  EXPECT_TRUE(curl()) << tunnelLog();

  // Back to the first gateway (the ladder's own apply is over 3 s old by
  // now); the stop arrives while attempt 0 waits for its verification, and
  // nothing of that ladder runs after it.
  std::this_thread::sleep_for(500ms);
  ip(app_, {"route", "replace", "default", "via", kGatewayA, "dev", "lnca0"});
  ASSERT_TRUE(waitFor(kAttempt0)) << tunnelLog();
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
  ASSERT_TRUE(waitFor("Stopping tunnel, reason: 1")) << tunnelLog();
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
  ASSERT_TRUE(waitFor(kRedialScheduled)) << tunnelLog();
  ASSERT_TRUE(waitFor(kSettled)) << tunnelLog();
  ASSERT_TRUE(waitFor(kAttempt0)) << tunnelLog();
  ASSERT_TRUE(waitForAttemptEnd()) << tunnelLog();
  std::string all = tunnelLog();
  size_t settled = 0;
  for (size_t at = all.find(kSettled); at != std::string::npos; at = all.find(kSettled, at + 1)) ++settled;
  EXPECT_EQ(settled, 1u) << all;
  std::string excluded = runProgram(inNs(app_, {"ip", "route", "get", "203.0.113.9"})).output;
  EXPECT_NE(excluded.find("via 198.51.100.1 dev lncb0"), std::string::npos) << excluded;
  // Only the new link is left, so this download went through it.
  EXPECT_TRUE(curl()) << tunnelLog();
  EXPECT_EQ(stopTunnel(), 0) << tunnelLog();
}

}  // namespace
}  // namespace lumarin
