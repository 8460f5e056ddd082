/*
 * Tests the provider end to end against a fake platform. ScriptedCore replaces the core calls with
 * counters and scripted errors, and ProviderTest builds a provider plus a ProviderRunner,
 * registers the core methods the provider invokes so each call is recorded, and drives the fake's
 * queues with runUntilIdle, runOne or advance. The cases cover start failures and the stored last
 * error, UDP and on-demand starts, split configs given at start, stop and cancel, app messages,
 * the log directory chain, rebuilds over a running read loop, path changes, and PacketPump's rule
 * of one read loop.
 */
#include "host/packet_tunnel_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "base/runtime.h"
#include "host/app_messages.h"
#include "host/last_error.h"
#include "host/lumarin_error.h"
#include "host/split_tunnel_state.h"
#include "host/swift_bridge.h"
#include "host/tunnel_settings.h"
#include "lumarin/methods.h"
#include "platform/fake/fake_platform.h"
#include "platform/provider_runner.h"
#include "support/peers.h"

namespace lumarin::host {
namespace {

using platform::Packet;
using platform::ProviderRunner;
using platform::StopReason;
using platform::TunnelProviderProtocol;
using platform::fake::FakePlatform;
using testing::readFile;

// Starts connected, so a second startTun2Socks finds a connected old tunnel; writes are recorded
// under a mutex because the pump writes from its queue.
class FakeTunnel final : public tun2socks::Tunnel {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    written.emplace_back(p.begin(), p.end());
    return p.size();
  }
  void Disconnect() override { connected = false; }
  bool IsConnected() const override { return connected; }
  bool UpdateUDPSupport() override { return true; }

  std::mutex mu;
  std::vector<Packet> written;
  std::atomic<bool> connected{true};
};

// The core as the provider sees it, scripted per test.
struct ScriptedCore {
  // Counts the newClient calls, to tell a start that failed early from one that reached the core.
  int clientsBuilt = 0;
  int checks = 0;
  std::vector<bool> tunnelUDPFlags;
  // A null error means that step succeeds.
  platerrors::PlatformErrorPtr clientError, tcpError, udpError, tunnelError;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  // Core methods the host called; shared with the method registry, which
  // outlives the test.
  std::shared_ptr<std::vector<std::string>> invoked = std::make_shared<std::vector<std::string>>();

  // The lambdas capture this, so the ScriptedCore must outlive the provider; as the first member
  // of ProviderTest it is destroyed last.
  PacketTunnelProvider::Core core() {
    PacketTunnelProvider::Core c;
    c.newClient = [this](platform::TunnelPlatform&, const std::string&, const std::string&) {
      ++clientsBuilt;
      if (clientError) return NewClientResult{nullptr, clientError};
      // The client's collaborators are null; the scripted check never uses it.
      return NewClientResult{std::make_shared<Client>(nullptr, nullptr, nullptr), nullptr};
    };
    c.checkConnectivity = [this](const ClientPtr&) {
      ++checks;
      return connectivity::TCPAndUDPConnectivityResult{tcpError, udpError};
    };
    c.connectTunnel = [this](tun2socks::TunWriterPtr, ClientPtr, bool udp) {
      tunnelUDPFlags.push_back(udp);
      // The UDP flag is recorded even when the build fails, so tunnelUDPFlags counts attempts, not
      // tunnels.
      if (tunnelError) return tun2socks::ConnectLumarinTunnelResult{nullptr, tunnelError};
      auto t = std::make_shared<FakeTunnel>();
      tunnels.push_back(t);
      return tun2socks::ConnectLumarinTunnelResult{t, nullptr};
    };
    return c;
  }
};

TunnelProviderProtocol profile(const std::string& providerConfiguration) {
  TunnelProviderProtocol p;
  p.providerConfiguration = providerConfiguration;
  // Turns the kill-switch flag on, which the start logs and passes to the split-tunnel session.
  p.includeAllNetworks = true;
  return p;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each registered method records "Name(input)" into the shared list, which outlives the test
    // because the registry keeps the lambda.
    for (const char* m : {"OnClientAbandoned", "NoteTunnelStop", "SetSplitTunnelBypass"})
      registerMethod(m, [invoked = script.invoked, m](const std::string& input) {
        invoked->push_back(std::string(m) + "(" + input + ")");
        return InvokeMethodResult{};
      });
  }
  void make(std::optional<TunnelProviderProtocol> p) {
    fake.setProtocolConfiguration(std::move(p));
    // Logging setup is off so no process-wide sinks are installed; the memory sink is cleared and
    // installed after creation, so counts cover only what follows.
    provider = PacketTunnelProvider::make(fake, {.setUpLogging = false, .core = script.core()});
    sink->clear();
    log::setSinks({sink});
    runner = std::make_unique<ProviderRunner>(fake, *provider);
  }
  void start(std::optional<std::string> options = std::nullopt) {
    runner->start(std::move(options));
    // The start runs on the fake's queues; running them until idle lets the whole sequence,
    // including the routing completion, finish.
    fake.runUntilIdle();
  }
  std::optional<LastErrorIPCData> lastError() {
    auto bytes = loadLastErrorToIPCResponse(fake.standardSettings());
    // No stored error gives nullopt; stored bytes that fail to decode fail the test instead.
    if (!bytes) return std::nullopt;
    auto d = decodeLastErrorIPCData(*bytes);
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::optional(*d) : std::nullopt;
  }
  size_t count(const std::string& line) {
    size_t n = 0;
    // Counts exact message matches only, so a changed log line reads as zero.
    for (const auto& r : sink->records()) n += r.message == line;
    return n;
  }

  ScriptedCore script;
  FakePlatform fake;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<PacketTunnelProvider> provider;
  std::unique_ptr<ProviderRunner> runner;
};

const char* kGoodProfile = R"({"id": "k1", "transport": "$type: dial"})";

TEST_F(ProviderTest, StartFailuresReachTheCompletionAndTheStoredLastError) {
  struct Case {
    std::optional<TunnelProviderProtocol> profile;
    const char* logLine;
    const char* code;
    const char* message;
  };
  // Each profile fault fails before any client is built, so the only core call is
  // OnClientAbandoned and the stored error carries the listed code and message.
  const Case cases[] = {
      {std::nullopt, "Failed to retrieve NETunnelProviderProtocol.", "ERR_INVALID_CONFIG", "no config specified"},
      {profile(R"({"transport": "x"})"), "Failed to retrieve the tunnel id.", "ERR_INTERNAL_ERROR",
       "no tunnal ID specified"},
      {profile(R"({"id": 7, "transport": "x"})"), "Failed to retrieve the tunnel id.", "ERR_INTERNAL_ERROR",
       "no tunnal ID specified"},
      {profile(R"({"id": "k1", "transport": 5})"), "Failed to retrieve the transport configuration.",
       "ERR_INVALID_CONFIG", "config is not a String"},
      {profile("not json"), "Failed to retrieve the tunnel id.", "ERR_INTERNAL_ERROR", "no tunnal ID specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logLine);
    script.invoked->clear();
    make(c.profile);
    start();
    // A zero timeout works because runUntilIdle has already finished the start.
    auto out = runner->waitUntilDone(std::chrono::milliseconds(0));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ending, ProviderRunner::Ending::startFailed);
    EXPECT_EQ(count(c.logLine), 1u);
    auto stored = lastError();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->errorCode, c.code);
    EXPECT_EQ(stored->errorJson, std::string(R"({"code":")") + c.code + R"(","message":")" + c.message + R"("})");
    EXPECT_EQ(*script.invoked, std::vector<std::string>{"OnClientAbandoned()"});
    EXPECT_EQ(script.clientsBuilt, 0);
  }
}

TEST_F(ProviderTest, CoreFailuresCarryTheCoreError) {
  // With no default path set the log shows "(null)", and no settings are applied because the check
  // fails first.
  script.tcpError = platerrors::NewPlatformError("ERR_PROXY_SERVER_UNREACHABLE", "no way");
  make(profile(kGoodProfile));
  start();
  ASSERT_EQ(runner->state(), ProviderRunner::State::done);
  EXPECT_EQ(lastError()->errorCode, "ERR_PROXY_SERVER_UNREACHABLE");
  EXPECT_EQ(count("[connect] connectivity check failed (ERR_PROXY_SERVER_UNREACHABLE); default path now: (null)"), 1u);
  EXPECT_TRUE(fake.appliedSettings().empty());
  EXPECT_EQ(*script.invoked, std::vector<std::string>{"OnClientAbandoned()"});

  script.tcpError = nullptr;
  // Here the failure comes after routing, inside startTun2Socks, whose log line carries the
  // error's code and text.
  script.tunnelError = platerrors::NewPlatformError("ERR_TRAFFIC_HANDLER_SETUP_FAILURE", "stack");
  make(profile(kGoodProfile));
  start();
  EXPECT_EQ(lastError()->errorCode, "ERR_TRAFFIC_HANDLER_SETUP_FAILURE");
  EXPECT_EQ(count("Failed to start tun2socks: (ERR_TRAFFIC_HANDLER_SETUP_FAILURE) stack"), 1u);
}

TEST_F(ProviderTest, AStartWithAFailingUDPCheckRunsWithoutUDPAndPumpsBothWays) {
  script.udpError = platerrors::NewPlatformError("ERR_PROXY_SERVER_UDP_NOT_SUPPORTED", "udp");
  make(profile(kGoodProfile));
  start(R"({"zelqaSplitTunnel": "[1]"})");  // text, but not an object: silently ignored
  ASSERT_EQ(runner->state(), ProviderRunner::State::running);
  EXPECT_FALSE(lastError());
  // The UDP failure does not fail the start; the tunnel is built with UDP off.
  EXPECT_EQ(script.clientsBuilt, 2);  // one for the check, a fresh one for the tunnel
  EXPECT_EQ(script.tunnelUDPFlags, std::vector<bool>{false});
  EXPECT_EQ(count("Routing started"), 1u);
  // The key is present as a string, so the no-config line is not logged either.
  EXPECT_EQ(count("[split-incore] start without a split config: the core's set waits for the app's message"), 0u);
  // One apply, one reasserting=false entry, and one path observer from the network-change
  // listening the start began.
  EXPECT_EQ(fake.reassertingHistory(), std::vector<bool>{false});
  EXPECT_GT(lastSettingsApplyTime(), 0);
  EXPECT_EQ(fake.defaultPathObservers(), 1u);

  auto& flow = fake.fakePacketFlow();
  // Two batches reach the tunnel in order while a single read stays armed.
  flow.injectPackets({{0x45, 1}, {0x60, 2}});
  flow.injectPackets({{0x45, 3}});
  fake.runUntilIdle();
  EXPECT_EQ(script.tunnels[0]->written, (std::vector<Packet>{{0x45, 1}, {0x60, 2}, {0x45, 3}}));
  EXPECT_EQ(flow.pendingReads(), 1u);  // one loop, re-armed

  // Each write reports 0 bytes; the expected families pin the family the writer picks for each
  // packet, including the empty one.
  for (Packet p : {Packet{0x45}, Packet{0x6f, 0}, Packet{0x70}, Packet{}})
    EXPECT_EQ(provider->writer().Write(p).value(), 0u);
  std::vector<int> families;
  for (const auto& w : flow.written()) families.push_back(w.family);
  EXPECT_EQ(families, (std::vector<int>{2, 30, 2, 2}));
}

TEST_F(ProviderTest, AnOnDemandStartSkipsTheCheckAndKeepsTheUDPFlag) {
  make(profile(kGoodProfile));
  // On demand: no check, one client, and UDP stays off from the provider's default; the server IP
  // ends up as a host route excluded from the tunnel.
  start(R"({"is-on-demand": 1, "zelqaSplitTunnel": "{\"mode\": \"server\", \"serverIps\": [\"203.0.113.7\"]}"})");
  ASSERT_EQ(runner->state(), ProviderRunner::State::running);
  EXPECT_EQ(script.checks, 0);
  EXPECT_EQ(script.clientsBuilt, 1);
  EXPECT_EQ(script.tunnelUDPFlags, std::vector<bool>{false});
  EXPECT_EQ(count("[split-incore] this session's split config came with the start (changed)"), 1u);
  EXPECT_EQ(fake.currentSettings()->ipv4Settings->excludedRoutes.back(),
            (platform::IPv4Route{"203.0.113.7", "255.255.255.255"}));
}

// A start-time object with a field of the wrong type is still this
// session's config: the field reads as absent, the rest is persisted, and
// the session does not wait for a config that never comes.
TEST_F(ProviderTest, AStartTimeSplitConfigWithAWronglyTypedFieldStillArrives) {
  make(profile(kGoodProfile));
  // mode and serverIps have the wrong types and read as absent, while userIps is stored and the
  // session counts as known.
  start(R"({"zelqaSplitTunnel": "{\"mode\": 7, \"serverIps\": \"203.0.113.7\", \"userIps\": [\"10.9.8.7\"]}"})");
  ASSERT_EQ(runner->state(), ProviderRunner::State::running);
  EXPECT_TRUE(stSessionKnown());
  EXPECT_EQ(count("[split-incore] this session's split config came with the start (changed)"), 1u);
  EXPECT_EQ(fake.appGroupSettings()->stringArray("splitTunnel.userIps"), std::vector<std::string>{"10.9.8.7"});
  EXPECT_EQ(fake.appGroupSettings()->string("splitTunnel.appliedSig"), "off||10.9.8.7|");
}

TEST_F(ProviderTest, StopEndsTheTunnelTheReadLoopAndTheLastError) {
  make(profile(kGoodProfile));
  // An explicit 0 is not on demand, so the check runs; with no split key the session waits for the
  // app's message.
  start(R"({"is-on-demand": 0})");
  EXPECT_EQ(count("[split-incore] start without a split config: the core's set waits for the app's message"), 1u);
  // A stale stored error that the stop's cancel must clear.
  fake.standardSettings().setData("lastDisconnectError", "stale");
  // The stop's redial cancel moves the process-wide redial generation forward by exactly one.
  uint64_t generation = redialGeneration();
  runner->stop(StopReason::userInitiated);
  fake.runUntilIdle();
  EXPECT_EQ(runner->outcome()->ending, ProviderRunner::Ending::stopped);
  EXPECT_EQ(count("Stopping tunnel, reason: 1"), 1u);
  EXPECT_EQ(script.invoked->back(), "NoteTunnelStop(ne:1)");
  EXPECT_FALSE(script.tunnels[0]->IsConnected());
  EXPECT_EQ(redialGeneration(), generation + 1);
  EXPECT_EQ(fake.defaultPathObservers(), 0u);
  EXPECT_FALSE(lastError());
  EXPECT_TRUE(provider->pump().ended());
}

TEST(NewClient, ABadConfigurationIsLoggedAndReturned) {
  testing::TempDir root;
  FakePlatform fake(FakePlatform::Options{.appGroupContainer = root.path() + "/group", .stateRoot = root.path()});
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  // The bridge logs the construction failure once at info level and returns the error without a
  // client.
  auto r = SwiftBridge::newClient(fake, "k1", "transport: {$type: nope}");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.client);
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].message, "Failed to construct client: " + r.error->text() + ".");
  EXPECT_EQ(sink->records()[0].level, log::Level::Info);
}

TEST(ProviderLogging, TheLogDirectoryChain) {
  // Only a directory of root's that nobody else may write to holds the
  // client's own log directory; otherwise the app group's container, else
  // Application Support.
  struct Case {
    mode_t logsMode;
    bool container;
    std::string want;  // under the state root
  };
  // The temp directory belongs to the running user, so the first case reaches the root-owned chain
  // only when the test runs as root.
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {0755, true, root ? "/log/lumarin" : "/group/Logs"},
      {0775, true, "/group/Logs"},
      {0757, false, "/support/ZelqaVPN-NELogs"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/log");
    chmod((dir.path() + "/log").c_str(), c.logsMode);
    FakePlatform::Options o;
    o.stateRoot = dir.path();
    if (c.container) o.appGroupContainer = dir.path() + "/group";
    FakePlatform fake(o);
    auto provider = PacketTunnelProvider::make(fake, {.setUpLogging = true, .core = ScriptedCore{}.core()});
    EXPECT_EQ(provider->logDirectory(), dir.path() + c.want);
    ASSERT_TRUE(provider->fileLogger());
    log::info("Starting tunnel");
    EXPECT_NE(readFile(provider->fileLogger()->currentFile()).find("  Starting tunnel"), std::string::npos);
    log::setSinks({});
    // Logging is set up once per process, so each case needs a fresh runtime to choose its
    // directory again.
    Runtime::get().resetForTests();  // logging is set up once per process
  }
}

TEST_F(ProviderTest, StatusAndStopRequestsOfTheApp) {
  script.udpError = platerrors::NewPlatformError("ERR_PROXY_SERVER_UDP_NOT_SUPPORTED", "udp");
  // Three interfaces are offered; the status still reports the address taken from the tunnel
  // settings.
  fake.setInterfaceAddresses(std::vector<platform::InterfaceAddress>{{"eth0", platform::IPFamily::v4, "10.0.0.2"},
                                                                     {"eth1", platform::IPFamily::v4, "172.20.0.2"},
                                                                     {"eth2", platform::IPFamily::v4, "192.0.2.2"}});
  make(profile(kGoodProfile));
  provider->setStopRequestHandler([this] { runner->stop(StopReason::userInitiated); });
  start();
  auto status = decodeTunnelStatus(fake.sendAppMessage("tunnelStatus").value_or(""));
  ASSERT_TRUE(status) << status.error().text();
  // UDP reads false because the scripted check's UDP step failed.
  EXPECT_EQ(*status, (TunnelStatus{"running", "169.254.19.0", false, 0, 0}));

  // A re-apply sends no reply and adds a second applied settings entry.
  EXPECT_EQ(fake.sendAppMessage("reapplyTunnelSettings"), std::nullopt);
  EXPECT_EQ(fake.appliedSettings().size(), 2u);

  // The reply comes at once; the stop itself goes through the handler to the runner and finishes
  // on the queues.
  EXPECT_EQ(fake.sendAppMessage("stopTunnel"), std::optional<std::string>("ok"));
  fake.runUntilIdle();
  ASSERT_EQ(runner->state(), ProviderRunner::State::done);
  EXPECT_EQ(runner->outcome()->ending, ProviderRunner::Ending::stopped);
  EXPECT_EQ(provider->status().state, "stopped");
  EXPECT_EQ(script.invoked->back(), "NoteTunnelStop(ne:1)");
}

TEST_F(ProviderTest, AStopDuringTheStartKeepsTheObserverOff) {
  make(profile(kGoodProfile));
  // The stop runs on the provider queue while the settings apply is out.
  auto& providerQueue = static_cast<platform::fake::ManualQueue&>(*fake.providerQueue());
  // runOne runs the start up to the settings apply; the stop then runs before the apply's
  // completion, which finds the redial flag raised.
  runner->start(std::nullopt);
  ASSERT_TRUE(providerQueue.runOne());
  runner->stop(StopReason::userInitiated);
  ASSERT_TRUE(providerQueue.runOne());
  fake.runUntilIdle();
  EXPECT_EQ(script.tunnels.size(), 1u);  // the start still finishes
  EXPECT_EQ(count("[redial] the tunnel was stopped while it was starting - no network-change redial for it"), 1u);
  EXPECT_EQ(fake.defaultPathObservers(), 0u);
  EXPECT_EQ(runner->outcome()->ending, ProviderRunner::Ending::stopped);
}

TEST_F(ProviderTest, ARebuildOverAConnectedTunnelKeepsOneReadLoop) {
  make(profile(kGoodProfile));
  start();
  auto& flow = fake.fakePacketFlow();
  ASSERT_EQ(flow.pendingReads(), 1u);
  // The first tunnel was connected, so no loop is added: one read stays armed and the next packet
  // goes only to the new tunnel.
  EXPECT_EQ(provider->startTun2Socks(true), nullptr);
  fake.runUntilIdle();
  EXPECT_FALSE(script.tunnels[0]->IsConnected());
  EXPECT_EQ(flow.pendingReads(), 1u);
  flow.injectPackets({{0x45, 9}});
  fake.runUntilIdle();
  EXPECT_TRUE(script.tunnels[0]->written.empty());
  EXPECT_EQ(script.tunnels[1]->written, (std::vector<Packet>{{0x45, 9}}));

  // Over a disconnected tunnel (a failed rebuild left it so) a loop is asked
  // for; the one still running is not doubled, and each packet is written once.
  script.tunnels[1]->Disconnect();
  EXPECT_EQ(provider->startTun2Socks(true), nullptr);
  fake.runUntilIdle();
  EXPECT_EQ(flow.pendingReads(), 1u);
  flow.injectPackets({{0x45, 10}});
  fake.runUntilIdle();
  EXPECT_EQ(script.tunnels[2]->written, (std::vector<Packet>{{0x45, 10}}));
}

// A satisfied wired path with IPv4 whose description comes from the platform's own formatter.
platform::NetworkPath path(const char* ifname, const char* gateway) {
  platform::NetworkPath p;
  p.status = platform::PathStatus::satisfied;
  p.availableInterfaces = {{ifname, platform::InterfaceType::wired, 2}};
  p.gateway = gateway;
  p.supportsIPv4 = true;
  p.description = platform::describePath(p);
  return p;
}

TEST_F(ProviderTest, PathChangesAfterTheStartRebuildInPlaceAndTheStopEndsAPendingRedial) {
  // The liveness probe's answer drives the ladder to the "no in-core transport" branch asserted
  // below.
  registerMethod("TunnelLivenessProbe", [](const std::string&) { return InvokeMethodResult{"-1", nullptr}; });
  fake.setDefaultPath(path("eth0", "192.0.2.1"));
  make(profile(kGoodProfile));
  start();
  ASSERT_EQ(runner->state(), ProviderRunner::State::running);
  EXPECT_EQ(fake.defaultPathObservers(), 1u);
  EXPECT_EQ(fake.activeMonitors(), 1u);  // the path log's own monitor
  auto& flow = fake.fakePacketFlow();

  // Waits past the echo of the provider's own settings apply, so the next change counts as a real
  // network change.
  fake.advance(std::chrono::seconds(5));  // past the echo of our own apply
  fake.setDefaultPath(path("eth1", "198.51.100.1"));
  fake.runUntilIdle();
  // A path change re-applies settings at once; the tunnel rebuild and a third apply come only
  // after the settle delay.
  EXPECT_EQ(fake.appliedSettings().size(), 2u);  // re-applied at once
  fake.advance(std::chrono::milliseconds(1500));
  ASSERT_EQ(script.tunnels.size(), 2u);  // rebuilt after the settle delay
  EXPECT_FALSE(script.tunnels[0]->IsConnected());
  EXPECT_EQ(fake.appliedSettings().size(), 3u);
  EXPECT_EQ(flow.pendingReads(), 1u);  // the rebuild's fresh read joined the running loop
  fake.advance(std::chrono::seconds(3));
  EXPECT_EQ(count("[redial] no in-core transport to probe (plain Lumarin/Shadowsocks) — keeping the rebuilt tunnel, "
                  "stopping the ladder (attempt 0)"),
            1u);
  EXPECT_FALSE(fake.reasserting());
  flow.injectPackets({{0x45, 11}});
  fake.runUntilIdle();
  EXPECT_EQ(script.tunnels[1]->written, (std::vector<Packet>{{0x45, 11}}));

  // A stop within the settle delay of the next change: no rebuild follows.
  fake.advance(std::chrono::seconds(5));
  fake.setDefaultPath(path("eth0", "192.0.2.1"));
  fake.runUntilIdle();
  runner->stop(StopReason::userInitiated);
  fake.runUntilIdle();
  fake.advance(std::chrono::seconds(30));
  EXPECT_EQ(script.tunnels.size(), 2u);
  EXPECT_EQ(count("[redial] network settled - in-process rebuild (-1s since the last one in this process)"), 1u);
  // Stopping removes both the default-path observer and the path log's monitor.
  EXPECT_EQ(fake.defaultPathObservers(), 0u);
  EXPECT_EQ(fake.activeMonitors(), 0u);
  EXPECT_EQ(runner->outcome()->ending, ProviderRunner::Ending::stopped);
}

TEST_F(ProviderTest, ClearingTheSettingsReassertsAndKeepsTheApplyTime) {
  make(profile(kGoodProfile));
  start();
  double applied = lastSettingsApplyTime();
  fake.clock().advance(std::chrono::seconds(5));
  provider->startRouting(std::nullopt, nullptr);
  provider->startRouting(getTunnelNetworkSettings(fake), nullptr);
  fake.runUntilIdle();
  // A clear then an apply: reasserting goes true then false, "Routing started" stays at one, and
  // the apply time moves by the fake clock's 5 s.
  EXPECT_EQ(fake.reassertingHistory(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(count("Routing started"), 1u);
  EXPECT_DOUBLE_EQ(lastSettingsApplyTime(), applied + 5);

  // A refused apply reaches the completion and the log but adds nothing to the reasserting
  // history.
  fake.failNextSettingsApply(Error::make("refused"));
  Error got;
  provider->startRouting(getTunnelNetworkSettings(fake), [&](Error e) { got = e; });
  fake.runUntilIdle();
  EXPECT_EQ(got.text(), "refused");
  EXPECT_EQ(count("Failed to start routing: refused"), 1u);
  EXPECT_EQ(fake.reassertingHistory().size(), 3u);
}

TEST(PacketPump, EndsWithoutReArmingOnceEnded) {
  FakePlatform fake;
  auto tunnel = std::make_shared<FakeTunnel>();
  auto pump =
      std::make_shared<PacketPump>(fake.fakePacketFlow(), fake.makeSerialQueue("packets"), [tunnel] { return tunnel; });
  pump->processPackets();
  fake.fakePacketFlow().injectPackets({{0x45, 1}});
  fake.runUntilIdle();
  // One read stays armed after a batch; end stops it re-arming, so the second batch is never
  // written.
  EXPECT_EQ(fake.fakePacketFlow().pendingReads(), 1u);
  pump->end();
  fake.fakePacketFlow().injectPackets({{0x45, 2}});
  fake.runUntilIdle();
  EXPECT_EQ(tunnel->written, (std::vector<Packet>{{0x45, 1}}));
  EXPECT_EQ(fake.fakePacketFlow().pendingReads(), 0u);
  EXPECT_EQ(pump->packetsIn(), 1u);
}

TEST_F(ProviderTest, ACancelWithAnErrorStoresItAndEndsTheRun) {
  make(profile(kGoodProfile));
  start();
  int hooks = 0;
  // The hook runs once, the base class cancels once, and the run ends as cancelled with the error
  // stored.
  provider->setCancelHook([&] { ++hooks; });
  provider->cancelTunnelWithError(newInternalLumarinError("core gone"));
  fake.runUntilIdle();
  EXPECT_EQ(hooks, 1);
  ASSERT_EQ(fake.cancels().size(), 1u);
  EXPECT_EQ(runner->outcome()->ending, ProviderRunner::Ending::cancelled);
  auto stored = lastError();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->errorCode, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(stored->errorJson, R"({"code":"ERR_INTERNAL_ERROR","message":"core gone"})");
}

TEST(PacketPump, KeepsOneLoopHoweverOftenItIsStarted) {
  FakePlatform fake;
  auto tunnel = std::make_shared<FakeTunnel>();
  auto pump =
      std::make_shared<PacketPump>(fake.fakePacketFlow(), fake.makeSerialQueue("packets"), [tunnel] { return tunnel; });
  // Repeated starts, even one made while a re-arm is queued, leave a single armed read and each
  // packet written once.
  pump->processPackets();
  pump->processPackets();
  EXPECT_EQ(fake.fakePacketFlow().pendingReads(), 1u);
  fake.fakePacketFlow().injectPackets({{0x45, 1}});
  pump->processPackets();  // while the re-arm is queued
  fake.runUntilIdle();
  EXPECT_EQ(fake.fakePacketFlow().pendingReads(), 1u);
  fake.fakePacketFlow().injectPackets({{0x45, 2}});
  fake.runUntilIdle();
  EXPECT_EQ(tunnel->written, (std::vector<Packet>{{0x45, 1}, {0x45, 2}}));
  EXPECT_TRUE(pump->looping());
}

// A pump ended by a stop starts again with the next start, although the
// ended loop still has a read out: that read's batch still reaches the
// tunnel, and only the new loop re-arms.
TEST(PacketPump, StartsAgainAfterAnEndWithTheOldReadStillOut) {
  FakePlatform fake;
  auto tunnel = std::make_shared<FakeTunnel>();
  auto pump =
      std::make_shared<PacketPump>(fake.fakePacketFlow(), fake.makeSerialQueue("packets"), [tunnel] { return tunnel; });
  pump->processPackets();
  fake.fakePacketFlow().injectPackets({{0x45, 1}});
  fake.runUntilIdle();
  pump->end();
  EXPECT_FALSE(pump->looping());
  uint64_t ended = pump->generation();
  pump->processPackets();
  EXPECT_TRUE(pump->looping());
  EXPECT_GT(pump->generation(), ended);
  // The ended loop's read is still out alongside the new loop's; both batches are written, and
  // only the new loop re-arms.
  EXPECT_EQ(fake.fakePacketFlow().pendingReads(), 2u);  // the old loop's and the new one's
  fake.fakePacketFlow().injectPackets({{0x45, 2}});
  fake.fakePacketFlow().injectPackets({{0x45, 3}});
  fake.runUntilIdle();
  fake.fakePacketFlow().injectPackets({{0x45, 4}});
  fake.runUntilIdle();
  EXPECT_EQ(tunnel->written, (std::vector<Packet>{{0x45, 1}, {0x45, 2}, {0x45, 3}, {0x45, 4}}));
  EXPECT_EQ(fake.fakePacketFlow().pendingReads(), 1u);
}

// The pump asks its owner for the tunnel through a weak reference: a batch
// that arrives after the provider is gone goes nowhere.
TEST_F(ProviderTest, ABatchAfterTheProviderIsGoneFindsNoTunnel) {
  make(profile(kGoodProfile));
  start();
  std::shared_ptr<PacketPump> pump = provider->pump().shared_from_this();
  std::weak_ptr<PacketTunnelProvider> gone = provider;
  runner.reset();
  provider.reset();
  ASSERT_TRUE(gone.expired());
  // The pump counts the batch in, but the weak lookup finds no provider, so nothing is written.
  pump->processPackets();  // a loop of the pump that outlived its owner
  fake.fakePacketFlow().injectPackets({{0x45, 9}});
  fake.runUntilIdle();
  EXPECT_EQ(pump->packetsIn(), 1u);
}

TEST_F(ProviderTest, RefusedDeviceWritesAreCountedAndLoggedOnce) {
  make(profile(kGoodProfile));
  fake.fakePacketFlow().setWritesFail(true);
  // Every refused write still reports success and is counted, while the warning is logged only
  // once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(provider->writer().Write(Packet{0x45}));
  EXPECT_EQ(provider->writer().writeFailures(), 3u);
  size_t warnings = 0;
  for (const auto& r : sink->records()) warnings += r.level == log::Level::Warn;
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace lumarin::host
