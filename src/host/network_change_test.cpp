#include "host/network_change.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/log.h"
#include "host/path_log.h"
#include "platform/fake/fake_platform.h"

namespace lumarin::host {
namespace {

using platform::InterfaceType;
using platform::NetworkPath;
using platform::PathStatus;
using Lines = std::vector<std::string>;

class FakeTunnel final : public tun2socks::Tunnel {
 public:
  explicit FakeTunnel(bool udp) : udp_(udp) {}
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  void Disconnect() override { connected_ = false; }
  bool IsConnected() const override { return connected_; }
  bool UpdateUDPSupport() override {
    ++udpChecks;
    return udp_;
  }
  int udpChecks = 0;

 private:
  bool udp_;
  bool connected_ = true;
};

// The provider side, on the fake platform: settings go through the fake's
// apply (with its failures), rebuilds swap in a fresh FakeTunnel, core
// methods answer from scripts.
class FakeHost final : public NetworkChangeHost {
 public:
  explicit FakeHost(platform::fake::FakePlatform& fake) : fake_(fake), packets_(fake.makeSerialQueue("packets")) {
    current = std::make_shared<FakeTunnel>(false);
  }

  platform::TunnelPlatform& platform() override { return fake_; }
  std::shared_ptr<platform::DispatchQueue> packetQueue() override { return packets_; }
  tun2socks::TunnelPtr tunnel() const override { return current; }
  bool hasTransportConfig() const override { return hasConfig; }
  bool isUdpSupported() const override { return udp; }
  void setUdpSupported(bool on) override { udp = on; }
  bool fkRedialStopped() const override { return stopped; }
  void setFkRedialStopped() override { stopped = true; }
  double lastSettingsApplyTime() const override { return lastApply; }
  void applyTunnelSettings(std::function<void(Error)> completion) override {
    // A platform whose apply is done before the call returns.
    if (applyStampsAtOnce)
      lastApply = std::chrono::duration<double>(fake_.clock().wallNow().time_since_epoch()).count();
    platform::TunnelNetworkSettings s;
    s.ipv4Settings =
        platform::IPv4Settings{{"172.16.9.1"}, {"255.255.255.0"}, {platform::IPv4Route::defaultRoute()}, {}};
    fake_.setTunnelNetworkSettings(s, std::move(completion));
  }
  void clearTunnelSettings(std::function<void(Error)> completion) override {
    fake_.setTunnelNetworkSettings(std::nullopt, std::move(completion));
  }
  platerrors::PlatformErrorPtr startTun2Socks(bool udpOn) override {
    rebuildsWithUdp.push_back(udpOn);
    if (current && current->IsConnected()) current->Disconnect();
    if (failRebuilds) return platerrors::NewPlatformError("ERR_INTERNAL_ERROR", "no client");
    current = std::make_shared<FakeTunnel>(rebuiltUdp);
    return nullptr;
  }
  void processPackets() override { ++readLoops; }
  void cancelTunnelWithError(Error e) override { cancels.push_back(e.text()); }
  InvokeMethodResult invokeMethod(const std::string& method, const std::string&) override {
    methods.push_back(method);
    if (method == "DeferredUDPVerdict") return {verdict, nullptr};
    if (method == "TunnelLivenessProbe") {
      if (probes.empty()) return {"", platerrors::NewPlatformError("ERR_INTERNAL_ERROR", "no probe")};
      std::string v = probes.front();
      probes.pop_front();
      return {v, nullptr};
    }
    return {"", nullptr};
  }

  FakeTunnel& tun() { return static_cast<FakeTunnel&>(*current); }

  std::shared_ptr<FakeTunnel> current;
  bool hasConfig = true, udp = false, stopped = false, failRebuilds = false, rebuiltUdp = false;
  bool applyStampsAtOnce = false;
  double lastApply = 0;
  std::string verdict;
  std::deque<std::string> probes;
  std::vector<bool> rebuildsWithUdp;
  std::vector<std::string> methods, cancels;
  int readLoops = 0;

 private:
  platform::fake::FakePlatform& fake_;
  std::shared_ptr<platform::DispatchQueue> packets_;
};

NetworkPath path(const char* ifname, InterfaceType type, const char* gw, PathStatus st = PathStatus::satisfied) {
  NetworkPath p;
  p.status = st;
  if (st == PathStatus::satisfied) {
    p.availableInterfaces = {{ifname, type, 2}};
    p.gateway = gw;
    p.supportsIPv4 = true;
  }
  p.description = platform::describePath(p);
  return p;
}

const NetworkPath kWired = path("eth0", InterfaceType::wired, "192.0.2.1");
const NetworkPath kWifi = path("wlan0", InterfaceType::wifi, "198.51.100.1");

class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSinks({sink});
    fake.clock().setWall(WallTime(std::chrono::seconds(1767243960)));  // whole seconds: exact differences
    host = std::make_shared<FakeHost>(fake);
    nc = NetworkChange::make(host);
    fake.setDefaultPath(kWired);
    fake.runUntilIdle();
  }
  void TearDown() override { log::setSinks({log::stderrSink(log::Level::Warn)}); }

  // The logged lines that start with prefix, in order.
  Lines logged(std::string_view prefix = "") const {
    Lines out;
    for (const auto& r : sink->records())
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  Lines errors() const {
    Lines out;
    for (const auto& r : sink->records())
      if (r.level == log::Level::Error) out.push_back(r.message);
    return out;
  }
  // A real change to wifi, as the platform reports it.
  void changeToWifi() {
    fake.setDefaultPath(kWifi);
    fake.runUntilIdle();
  }
  double nowSeconds() { return std::chrono::duration<double>(fake.clock().wallNow().time_since_epoch()).count(); }

  platform::fake::FakePlatform fake;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<NetworkChange> nc;
};

TEST_F(NetworkChangeTest, ObserverTellsRealChangesFromReportsToIgnore) {
  nc->listenForNetworkChanges();
  EXPECT_EQ(fake.defaultPathObservers(), 1u);
  nc->listenForNetworkChanges();  // listening again replaces the observer and the path log's monitor
  EXPECT_EQ(fake.defaultPathObservers(), 1u);
  EXPECT_EQ(fake.activeMonitors(), 1u);

  fake.setDefaultPath(kWired);  // equal
  NetworkPath sameText = kWired;
  sameText.localAddress = "192.0.2.10";  // not equal, yet printed the same
  fake.setDefaultPath(sameText);
  fake.runUntilIdle();
  nc->defaultPathChanged(std::nullopt, kWired);
  EXPECT_EQ(logged("[net]"),
            (Lines{"[net] path update: satisfied, interfaces unknown - ignored (the same path), no re-dial",
                   "[net] path update: satisfied, interfaces unknown - ignored (its description is unchanged), no "
                   "re-dial",
                   "[net] path update: satisfied, interfaces unknown - ignored (no previous path), no re-dial"}));
  EXPECT_TRUE(fake.appliedSettings().empty());

  changeToWifi();
  EXPECT_EQ(fake.appliedSettings().size(), 1u);  // routes re-applied at once
  EXPECT_EQ(logged("[net]").back(),
            "[net] path update: satisfied, interfaces unknown - a change (was: the same in what this line shows), "
            "routes re-applied, re-dial scheduled");

  nc->stopListeningForNetworkChanges();
  nc->stopListeningForNetworkChanges();
  EXPECT_EQ(fake.defaultPathObservers(), 0u);
}

TEST_F(NetworkChangeTest, AChangeSoonAfterOurOwnApplyIsNotRedialled) {
  struct Case {
    double secondsAgo;  // < 0: never applied
    bool redial;
    const char* outcome;
    bool applyAtOnce = false;  // the change's own re-apply is stamped before the decision
  };
  const Case cases[] = {
      {2.9, false, "2.9 s after our own settings apply: routes re-applied, no re-dial"},
      {3.0, true, "routes re-applied, re-dial scheduled"},
      {-1, true, "routes re-applied, re-dial scheduled"},
      {10, true, "routes re-applied, re-dial scheduled", true},
  };
  for (const Case& c : cases) {
    host->applyStampsAtOnce = c.applyAtOnce;
    host->lastApply = c.secondsAgo < 0 ? 0 : nowSeconds() - c.secondsAgo;
    uint64_t before = redialGeneration();
    size_t applies = fake.appliedSettings().size();
    nc->handleNetworkChange(kWifi);
    fake.runUntilIdle();
    EXPECT_EQ(fake.appliedSettings().size(), applies + 1) << c.secondsAgo;
    EXPECT_EQ(redialGeneration(), before + (c.redial ? 1 : 0)) << c.secondsAgo;
    EXPECT_TRUE(logged("[net]").back().ends_with(c.outcome)) << logged("[net]").back();
  }
}

TEST_F(NetworkChangeTest, TheCoresDeferredVerdictSetsUdpBeforeTheMeasurement) {
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"dns:supported", false, true},
      {"dns:unsupported", true, false},
      {"dns:pending", true, false},
      {"", true, true},
      {"", false, false},
  };
  for (const auto& [verdict, before, after] : cases) {
    host->verdict = verdict;
    host->udp = before;
    host->lastApply = nowSeconds();  // no ladder
    nc->handleNetworkChange(kWifi);
    EXPECT_EQ(host->udp, after) << verdict;
  }
}

TEST_F(NetworkChangeTest, TheMeasurementIsStoredOnlyForTheCurrentTunnelAndGeneration) {
  host->lastApply = nowSeconds();
  host->current = std::make_shared<FakeTunnel>(true);
  nc->handleNetworkChange(kWifi);
  fake.runUntilIdle();
  EXPECT_TRUE(host->udp);
  EXPECT_EQ(logged("UDP support"), Lines{"UDP support: 0 -> 1"});

  host->current = std::make_shared<FakeTunnel>(false);
  nc->handleNetworkChange(kWifi);
  nc->scheduleTunnelRedial();  // a newer change before the measurement is back
  fake.runUntilIdle();
  EXPECT_TRUE(host->udp);
  EXPECT_EQ(logged("UDP support").back(), "UDP support: 0 measured before a newer network change - not stored");
}

TEST_F(NetworkChangeTest, UdpMeasuredOffIsReprobedOnceAfter15s) {
  host->lastApply = nowSeconds();
  host->udp = true;
  nc->handleNetworkChange(kWifi);
  fake.runUntilIdle();
  EXPECT_FALSE(host->udp);
  fake.advance(14900ms);
  EXPECT_EQ(host->tun().udpChecks, 1);
  fake.advance(200ms);
  EXPECT_EQ(host->tun().udpChecks, 2);
  fake.advance(60s);
  EXPECT_EQ(host->tun().udpChecks, 2);
  EXPECT_EQ(logged("[redial] UDP"), Lines{"[redial] UDP support re-probed on the current tunnel: 0 -> 0"});
}

TEST_F(NetworkChangeTest, AnUnsatisfiedPathClearsTheSettingsAndNothingElse) {
  host->udp = true;
  uint64_t before = redialGeneration();
  fake.failNextSettingsApply(Error::make("busy"));
  nc->handleNetworkChange(path("", InterfaceType::other, "", PathStatus::unsatisfied));
  nc->handleNetworkChange(std::nullopt);
  fake.runUntilIdle();
  fake.advance(30s);
  EXPECT_EQ(fake.appliedSettings(), std::vector<std::optional<platform::TunnelNetworkSettings>>{std::nullopt});
  EXPECT_EQ(errors(), Lines{"Failed to clear tunnel network settings: busy"});
  EXPECT_EQ(logged("[net]"), (Lines{"[net] path update: unsatisfied (No network route), interfaces unknown - a change "
                                    "(was: unknown), not satisfied: the tunnel settings cleared, no re-dial",
                                    "[net] path update: no path, interfaces unknown - a change (was: unsatisfied (No "
                                    "network route), interfaces unknown), not satisfied: the tunnel settings "
                                    "cleared, no re-dial"}));
  EXPECT_EQ(redialGeneration(), before);
  EXPECT_TRUE(host->udp);
  EXPECT_TRUE(host->methods.empty());
  EXPECT_EQ(host->tun().udpChecks, 0);
}

TEST_F(NetworkChangeTest, ReconnectNeedsATunnelAndAConfigAndCancelsOnAFailedApply) {
  host->hasConfig = false;
  nc->reconnectTunnel();
  host->hasConfig = true;
  host->current = nullptr;
  nc->reconnectTunnel();
  fake.runUntilIdle();
  EXPECT_TRUE(fake.appliedSettings().empty());
  EXPECT_EQ(errors(), Lines(2, "Failed to reconnect tunnel, missing tunnel configuration."));

  host->current = std::make_shared<FakeTunnel>(false);
  fake.failNextSettingsApply(Error::make("routes refused"));
  nc->reconnectTunnel();
  fake.runUntilIdle();
  EXPECT_EQ(host->cancels, Lines{"routes refused"});
}

TEST_F(NetworkChangeTest, SlowHandshakeIsVerifiedOnTheSecondProbe) {
  nc->listenForNetworkChanges();
  host->probes = {"0", "1"};
  host->rebuiltUdp = true;
  changeToWifi();
  fake.advance(1400ms);
  EXPECT_TRUE(logged("[redial]").empty());
  fake.advance(100ms);
  EXPECT_EQ(host->rebuildsWithUdp, std::vector<bool>{false});
  EXPECT_EQ(host->readLoops, 1);
  EXPECT_EQ(fake.reassertingHistory().back(), true);
  fake.advance(3s);
  EXPECT_EQ(host->probes.size(), 1u);
  fake.advance(7900ms);
  EXPECT_EQ(host->probes.size(), 1u);
  fake.advance(100ms);
  EXPECT_TRUE(host->probes.empty());
  fake.advance(1s);
  EXPECT_EQ(logged("[redial]"),
            (Lines{"[redial] network settled - in-process rebuild (-1s since the last one in this process)",
                   "[redial] attempt 0 — in-process rebuild (fresh box) + verify",
                   "[redial] connectivity VERIFIED on the second probe (slow handshake) — recovered (attempt 0)",
                   "[redial] connectivity VERIFIED — recovered (attempt 0)",
                   "[redial] UDP support re-probed on the current tunnel: 0 -> 1"}));
  EXPECT_EQ(fake.reassertingHistory().back(), false);
  EXPECT_TRUE(host->udp);
  EXPECT_EQ((std::vector<std::string>(host->methods.begin(), host->methods.begin() + 2)),
            (std::vector<std::string>{"DeferredUDPVerdict", "ClearSingboxReuse"}));

  // The next ladder reports the time since this rebuild.
  fake.advance(100500ms);
  host->probes = {"1"};
  fake.setDefaultPath(kWired);
  fake.runUntilIdle();
  fake.advance(2s);
  EXPECT_EQ(logged("[redial] network settled").back(),
            "[redial] network settled - in-process rebuild (114s since the last one in this process)");
}

TEST_F(NetworkChangeTest, TwoFailedProbesRetryAndATransportWithoutProbeEndsTheLadder) {
  host->probes = {"0", "0", "-1"};
  host->rebuiltUdp = false;
  nc->scheduleTunnelRedial();
  fake.advance(1500ms + 3s + 8s);  // attempt 0 and both probes
  fake.advance(3900ms);
  EXPECT_EQ(host->rebuildsWithUdp.size(), 1u);
  fake.advance(100ms);
  EXPECT_EQ(host->rebuildsWithUdp.size(), 2u);
  fake.advance(3s + 20s);
  EXPECT_EQ(logged("[redial]"),
            (Lines{"[redial] network settled - in-process rebuild (-1s since the last one in this process)",
                   "[redial] attempt 0 — in-process rebuild (fresh box) + verify",
                   "[redial] attempt 0 still black-holed — retrying in 4s",
                   "[redial] attempt 1 — in-process rebuild (fresh box) + verify",
                   "[redial] no in-core transport to probe (plain Lumarin/Shadowsocks) — keeping the rebuilt tunnel, "
                   "stopping the ladder (attempt 1)",
                   "[redial] UDP support re-probed on the current tunnel: 0 -> 0",
                   "[redial] UDP support re-probed on the current tunnel: 0 -> 0"}));
  EXPECT_EQ(host->tun().udpChecks, 2);  // one retry, 15 s later
  EXPECT_EQ(fake.reassertingHistory().back(), false);
}

// Attempts 0-3 all unverified; the ladder gives up keeping the tunnel.
struct ExhaustedCase {
  bool udpStored;
  int reprobes;
  const char* udpLine;
};

class ExhaustedLadder : public NetworkChangeTest, public ::testing::WithParamInterface<ExhaustedCase> {};

TEST_P(ExhaustedLadder, KeepsTheConnectedTunnelAndReprobesUdpOnlyWhenOff) {
  host->udp = GetParam().udpStored;
  host->probes = {"2", "2", "2", "2"};
  nc->scheduleTunnelRedial();
  fake.advance(1500ms + 3s + 4s + 3s + 8s + 3s + 12s + 3s);
  EXPECT_EQ(host->rebuildsWithUdp.size(), 4u);
  fake.advance(60s);
  EXPECT_EQ(logged("[redial] attempt 2 still"), Lines{"[redial] attempt 2 still black-holed — retrying in 12s"});
  Lines tail = logged("[redial]");
  tail.erase(tail.begin(), tail.begin() + 7);
  Lines want = {
      "[redial] attempt 3 — in-process rebuild (fresh box) + verify",
      "[redial] in-process recovery exhausted after 4 attempts — the rebuilt tunnel is up but its probe failed; "
      "keeping it (fail-closed), the core's liveness supervisor carries on"};
  if (GetParam().udpLine) want.push_back(GetParam().udpLine);
  for (int i = 0; i < GetParam().reprobes; ++i)
    want.push_back("[redial] UDP support re-probed on the current tunnel: 0 -> 0");
  EXPECT_EQ(tail, want);
  EXPECT_EQ(host->tun().udpChecks, GetParam().reprobes);
  EXPECT_EQ(fake.reassertingHistory().back(), false);
  EXPECT_TRUE(errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    UdpStored, ExhaustedLadder,
    ::testing::Values(ExhaustedCase{false, 2, nullptr},
                      ExhaustedCase{true, 0,
                                    "[redial] UDP left on, as stored: the rebuilt tunnel was not verified - no UDP "
                                    "re-probe through it"}));

TEST_F(NetworkChangeTest, EveryRebuildFailingLeavesTheTunnelDown) {
  host->failRebuilds = true;
  fake.failNextSettingsApply(Error::make("busy"));
  nc->scheduleTunnelRedial();
  fake.advance(1500ms + 4s + 8s + 12s + 1s);
  EXPECT_EQ(host->rebuildsWithUdp.size(), 4u);
  EXPECT_EQ(errors(), (Lines{"[redial] startRouting failed: busy",
                             "[redial] startTun2Socks failed: (ERR_INTERNAL_ERROR) no client — retrying",
                             "[redial] startTun2Socks failed: (ERR_INTERNAL_ERROR) no client — retrying",
                             "[redial] startTun2Socks failed: (ERR_INTERNAL_ERROR) no client — retrying",
                             "[redial] startTun2Socks failed: (ERR_INTERNAL_ERROR) no client — retrying",
                             "[redial] in-process recovery exhausted after 4 attempts — every rebuild failed, "
                             "tun2socks is DOWN: no traffic until the next network change or a Disconnect -> "
                             "Connect"}));
  EXPECT_EQ(fake.reassertingHistory().back(), false);
  EXPECT_EQ(host->readLoops, 0);
}

TEST_F(NetworkChangeTest, NewerChangesAndStopsSupersedePendingSteps) {
  nc->listenForNetworkChanges();
  host->probes = {"1"};
  changeToWifi();
  fake.advance(1s);
  fake.setDefaultPath(kWired);
  fake.runUntilIdle();
  fake.advance(10s);
  EXPECT_EQ(logged("[redial] network settled").size(), 1u);  // one ladder for two changes
  EXPECT_EQ(host->rebuildsWithUdp.size(), 1u);

  // A stop during the settle delay: the timer finds the generation moved on.
  changeToWifi();
  fake.advance(1s);
  nc->stopListeningForNetworkChanges();
  nc->fkRedialCancel();
  fake.advance(30s);
  EXPECT_TRUE(host->stopped);
  EXPECT_EQ(logged("[redial] network settled").size(), 1u);
  EXPECT_EQ(host->rebuildsWithUdp.size(), 1u);

  // A stopped provider is not rebuilt even by a generation still current.
  nc->fkRedialAttempt(2, redialGeneration());
  EXPECT_EQ(logged("[redial] the tunnel"), Lines{"[redial] the tunnel was stopped — not rebuilding (attempt 2)"});
}

TEST_F(NetworkChangeTest, AttemptsCheckThePathAndTheTunnelFirst) {
  host->current = nullptr;
  nc->fkRedialAttempt(0, redialGeneration());
  fake.setDefaultPath(path("", InterfaceType::other, "", PathStatus::unsatisfied));
  fake.runUntilIdle();
  nc->fkRedialAttempt(1, redialGeneration());
  nc->scheduleTunnelRedial();
  fake.advance(2s);
  nc->fkRedialAttempt(1, redialGeneration() - 1);  // an old generation says nothing
  EXPECT_EQ(logged("[redial]"), (Lines{"[redial] no active tunnel/config — route re-apply only",
                                       "[redial] path not satisfied — skipping (attempt 1)",
                                       "[redial] path not satisfied at fire time — skipping restart"}));
  EXPECT_EQ(errors(), Lines{"Failed to reconnect tunnel, missing tunnel configuration."});
  EXPECT_TRUE(host->rebuildsWithUdp.empty());
}

TEST_F(NetworkChangeTest, AReprobeOfAReplacedTunnelIsSkippedOrSuperseded) {
  auto old = host->current;
  host->current = std::make_shared<FakeTunnel>(true);
  nc->fkReprobeUdp(old, redialGeneration(), 1);
  nc->fkReprobeUdp(host->current, redialGeneration(), 1);
  host->current = std::make_shared<FakeTunnel>(true);  // replaced while the probe runs
  fake.runUntilIdle();
  EXPECT_EQ(logged("[redial] UDP"),
            (Lines{"[redial] UDP re-probe skipped: the tunnel was replaced or stopped before the probe",
                   "[redial] UDP re-probe superseded (the tunnel was replaced or stopped) - not stored"}));
  EXPECT_FALSE(host->udp);
}

}  // namespace
}  // namespace lumarin::host
