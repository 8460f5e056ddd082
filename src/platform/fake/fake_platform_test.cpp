#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

namespace lumarin::platform::fake {
namespace {

NetworkPath path(const char* ifname, const char* gw, PathStatus st = PathStatus::satisfied) {
  NetworkPath p;
  p.status = st;
  if (st == PathStatus::satisfied) {
    p.availableInterfaces = {{ifname, InterfaceType::wired, 2}};
    p.gateway = gw;
    p.supportsIPv4 = true;
  }
  p.description = describePath(p);
  return p;
}

TunnelNetworkSettings settingsWithExclusion(std::string destination) {
  TunnelNetworkSettings s;
  s.ipv4Settings =
      IPv4Settings{{"172.16.9.1"}, {"255.255.255.0"}, {IPv4Route::defaultRoute()}, {{destination, "255.255.255.255"}}};
  return s;
}

TEST(FakePlatform, SettingsAreCheckedRecordedAndCompletedOnAPlatformQueue) {
  FakePlatform fake;
  std::vector<std::string> completions;
  auto note = [&](Error e) { completions.push_back(e ? e.text() : "ok"); };
  fake.setTunnelNetworkSettings(settingsWithExclusion("203.0.113.7"), note);
  fake.setTunnelNetworkSettings(settingsWithExclusion(""), note);
  fake.failNextSettingsApply(Error::make("busy"));
  fake.setTunnelNetworkSettings(settingsWithExclusion("203.0.113.8"), note);
  fake.setTunnelNetworkSettings(std::nullopt, note);
  EXPECT_TRUE(completions.empty());  // nothing runs until the test says so
  fake.runUntilIdle();
  EXPECT_EQ(completions,
            (std::vector<std::string>{"ok", R"(invalid excluded IPv4 route: destination "" is not an IPv4 address)",
                                      "busy", "ok"}));
  auto applied = fake.appliedSettings();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0], settingsWithExclusion("203.0.113.7"));
  EXPECT_FALSE(applied[1]);
  EXPECT_EQ(fake.settingsErrors().size(), 2u);
}

TEST(FakePlatform, AReadLoopGetsOneBatchPerReadAndEndsWithTheFlow) {
  FakePlatform fake;
  auto& flow = fake.fakePacketFlow();
  std::vector<std::vector<int>> batches;
  std::function<void()> readLoop = [&] {
    flow.readPackets([&](std::vector<Packet> packets, std::vector<int> families) {
      EXPECT_EQ(packets.size(), families.size());
      batches.push_back(families);
      readLoop();  // re-arm, as the host's pump does
    });
  };
  readLoop();
  fake.runUntilIdle();
  EXPECT_TRUE(batches.empty());
  flow.injectPackets({{0x45, 0}, {0x60, 0}});
  flow.injectPackets({{0x6f}});
  fake.runUntilIdle();
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{kFamilyIPv4, kFamilyIPv6}, {kFamilyIPv6}}));
  EXPECT_EQ(flow.pendingReads(), 1u);

  EXPECT_TRUE(flow.writePackets({{0x45, 1}}, {kFamilyIPv4}));
  EXPECT_FALSE(flow.writePackets({{0x45, 1}}, {}));
  flow.setWritesFail(true);
  EXPECT_FALSE(flow.writePackets({{0x45}, {0x45}}, {kFamilyIPv4, kFamilyIPv4}));
  EXPECT_EQ(flow.written().size(), 1u);
  EXPECT_EQ(flow.writeFailures(), 3u);

  fake.teardown();
  flow.injectPackets({{0x45}});
  fake.runUntilIdle();
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_EQ(flow.pendingReads(), 0u);
}

TEST(FakePlatform, DefaultPathObserversSeeOldAndNewValues) {
  FakePlatform fake;
  std::vector<std::string> seen;
  auto token = fake.addDefaultPathObserver([&](const auto& oldPath, const auto& newPath) {
    seen.push_back((oldPath ? oldPath->description : "none") + " -> " + (newPath ? newPath->description : "none"));
  });
  fake.setDefaultPath(path("eth0", "192.0.2.1"));
  fake.setDefaultPath(path("", "", PathStatus::unsatisfied));
  fake.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "none -> satisfied (Path is satisfied), interface: eth0, gateway: 192.0.2.1, ipv4",
                      "satisfied (Path is satisfied), interface: eth0, gateway: 192.0.2.1, ipv4 -> unsatisfied (No "
                      "network route)"}));
  EXPECT_FALSE(fake.removeDefaultPathObserver(token));
  EXPECT_TRUE(fake.removeDefaultPathObserver(token));
}

TEST(FakePlatform, PathMonitorsGetTheCurrentPathThenChangesUntilCancelled) {
  FakePlatform fake;
  fake.setMonitorPath(path("eth0", "192.0.2.1"));
  auto queue = fake.makeSerialQueue("zelqa.ne.pathlog");
  auto monitor = fake.makePathMonitor();
  std::vector<std::string> seen;
  monitor->setUpdateHandler([&](const NetworkPath& p) { seen.push_back(p.gateway); });
  monitor->start(queue);
  fake.setMonitorPath(path("eth0", "192.0.2.1"));  // no change: not reported
  fake.setMonitorPath(path("wlan0", "198.51.100.1"));
  fake.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"192.0.2.1", "198.51.100.1"}));
  monitor->cancel();
  fake.setMonitorPath(path("eth0", "192.0.2.9"));
  fake.runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(fake.activeMonitors(), 0u);
}

TEST(FakePlatform, AdvanceKeepsTheDelaysOfBlocksQueuedByDelayedBlocks) {
  FakePlatform fake;
  auto main = fake.mainQueue();
  TimePoint start = fake.clock().now();
  std::vector<Duration> at;
  main->asyncAfter(1500ms, [&] {
    at.push_back(fake.clock().now() - start);
    main->asyncAfter(4s, [&] { at.push_back(fake.clock().now() - start); });
  });
  fake.advance(20s);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], 1500ms);
  EXPECT_EQ(at[1], 5500ms);
}

}  // namespace
}  // namespace lumarin::platform::fake
