#include "host/path_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/fake/fake_platform.h"

namespace lumarin::host {
namespace {

using platform::InterfaceType;
using platform::NetworkInterface;
using platform::NetworkPath;
using platform::PathStatus;
using Lines = std::vector<std::string>;

NetworkPath monitorPath(std::vector<NetworkInterface> ifs, PathStatus st = PathStatus::satisfied) {
  NetworkPath p;
  p.status = st;
  p.availableInterfaces = std::move(ifs);
  p.description = platform::describePath(p);
  return p;
}

const std::string kSatisfied = "satisfied (Path is satisfied), interface: eth0";

// A path log on the fake platform, its clock at 05:06:00 UTC with the local
// zone set to UTC, collecting its lines.
class PathLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    fake.clock().setWall(WallTime(std::chrono::seconds(1767243960)));  // 2026-01-01 05:06:00 UTC
    pl = std::make_shared<ZelqaNePathLog>();
    pl->attach(fake);
    pl->setSink([this](const Lines& l) { lines.insert(lines.end(), l.begin(), l.end()); });
    fake.setMonitorPath(monitorPath({{"eth0", InterfaceType::wired, 2}}));
    pl->begin();
    fake.runUntilIdle();
  }
  void TearDown() override { pl->end(); }

  void sameIgnored() { pl->ignored(1, 1, false, false, kSatisfied); }

  platform::fake::FakePlatform fake;
  std::shared_ptr<ZelqaNePathLog> pl;
  Lines lines;
};

const std::string kIgnoredSame = "[net] path update: satisfied, eth0 wired - ignored (the same path), no re-dial";

TEST_F(PathLogTest, ThirdRepeatIsHeldAndFlushedByTheNextActedLine) {
  sameIgnored();
  fake.advance(1s);
  sameIgnored();
  fake.advance(1s);
  sameIgnored();
  EXPECT_EQ(lines, (Lines{kIgnoredSame, kIgnoredSame}));
  fake.advance(1s);
  pl->acted(0, 42.0, 1, false, false, kSatisfied);
  EXPECT_EQ(lines, (Lines{kIgnoredSame, kIgnoredSame, kIgnoredSame + " (held at 05:06:02, not said until now)",
                          "[net] path update: satisfied, eth0 wired - a change (was: the same in what this line "
                          "shows), routes re-applied, re-dial scheduled"}));
}

TEST_F(PathLogTest, APassAfterTheWindowCarriesTheHeldCount) {
  for (int i = 0; i < 3; ++i) {
    sameIgnored();
    fake.advance(1s);
  }
  fake.advance(57s);  // 60 s after the window began
  sameIgnored();
  EXPECT_EQ(lines, (Lines{kIgnoredSame, kIgnoredSame, kIgnoredSame + " (+1 like it since 05:06:02)"}));
}

TEST_F(PathLogTest, EndDrainsEveryHeldKeyInTimeOrder) {
  const std::string acted =
      "[net] path update: satisfied, eth0 wired, expensive - a change (was: the same in what this line shows), "
      "routes re-applied, re-dial scheduled";
  for (int i = 0; i < 3; ++i) {
    pl->acted(0, 10, 1, true, false, kSatisfied);
    fake.advance(1s);
  }
  for (int i = 0; i < 5; ++i) {
    sameIgnored();
    fake.advance(1s);
  }
  EXPECT_EQ(lines, (Lines{"[net] path update: satisfied, eth0 wired, expensive - a change (was: unknown), routes "
                          "re-applied, re-dial scheduled",
                          acted,
                          "[net] path update: satisfied, eth0 wired - ignored (the same path) (was: satisfied, eth0 "
                          "wired, expensive), no re-dial",
                          kIgnoredSame}));
  lines.clear();
  pl->end();
  EXPECT_EQ(lines, (Lines{acted + " (held at 05:06:02, not said until now)",
                          kIgnoredSame + " (x3 held from 05:06:05 to 05:06:07, not said until now)"}));
  EXPECT_EQ(fake.activeMonitors(), 0u);
  lines.clear();
  pl->end();
  EXPECT_TRUE(lines.empty());
}

TEST_F(PathLogTest, SummariesAndOutcomes) {
  pl->acted(2, -1, 2, false, false, "unsatisfied (No network route)");
  pl->acted(1, 2.46, 1, true, true, kSatisfied);
  pl->ignored(0, 1, false, false, std::nullopt);
  pl->ignored(2, 3, false, false, "reason = Wi-Fi off");
  pl->ignored(2, 7, false, false, "x\n  reason = No DNS servers\n(other)");
  EXPECT_EQ(lines, (Lines{
                       "[net] path update: unsatisfied (No network route), eth0 wired - a change (was: unknown), "
                       "not satisfied: the tunnel settings cleared, no re-dial",
                       "[net] path update: satisfied, eth0 wired, expensive, constrained - a change (was: "
                       "unsatisfied (No network route), eth0 wired), 2.5 s after our own settings apply: routes "
                       "re-applied, no re-dial",
                       "[net] path update: no path, eth0 wired - ignored (no previous path) (was: satisfied, eth0 "
                       "wired, expensive, constrained), no re-dial",
                       "[net] path update: requiresConnection, eth0 wired - ignored (its description is unchanged) "
                       "(was: no path, eth0 wired), no re-dial",
                       "[net] path update: status 7 (No DNS servers), eth0 wired - ignored (its description is "
                       "unchanged) (was: requiresConnection, eth0 wired), no re-dial",
                   }));
}

TEST_F(PathLogTest, WithoutAMonitorReportTheInterfacesAreUnknown) {
  auto bare = std::make_shared<ZelqaNePathLog>();
  Lines got;
  bare->setSink([&](const Lines& l) { got.insert(got.end(), l.begin(), l.end()); });
  bare->begin();
  bare->ignored(1, 1, false, false, kSatisfied);
  EXPECT_EQ(got, Lines{"[net] path update: satisfied, interfaces unknown - ignored (the same path), no re-dial"});
}

TEST_F(PathLogTest, AMonitorChangeTheProviderReportedIsNotLogged) {
  sameIgnored();
  fake.advance(3s);
  fake.setMonitorPath(monitorPath({{"wlan0", InterfaceType::wifi, 3}}));
  fake.runUntilIdle();
  fake.advance(10s);
  EXPECT_EQ(lines, Lines{kIgnoredSame});
}

TEST_F(PathLogTest, AMonitorChangeNobodyReportedIsLoggedOnceForTheLatestGeneration) {
  fake.setMonitorPath(monitorPath({{"wlan0", InterfaceType::wifi, 3}}));
  fake.runUntilIdle();
  fake.advance(2s);
  auto cell = monitorPath({{"pdp_ip0", InterfaceType::cellular, 4}});
  cell.isExpensive = true;
  fake.setMonitorPath(cell);
  fake.runUntilIdle();
  fake.advance(4s);
  EXPECT_TRUE(lines.empty());  // the first change's check was superseded; the second is not due yet
  fake.advance(2s);
  fake.advance(30s);
  EXPECT_EQ(lines, Lines{"[net] path update seen only by the NE's own monitor (no defaultPath update for the tunnel "
                         "within 5 s): satisfied, pdp_ip0 cellular, expensive (was: satisfied, wlan0 wifi) - nothing "
                         "done, no re-dial"});
}

TEST_F(PathLogTest, BeginStartsAFreshSessionWithOneMonitor) {
  sameIgnored();
  sameIgnored();
  sameIgnored();  // held, and forgotten by begin
  pl->begin();
  pl->begin();
  fake.runUntilIdle();
  EXPECT_EQ(fake.activeMonitors(), 1u);
  sameIgnored();
  pl->end();
  EXPECT_EQ(lines, (Lines{kIgnoredSame, kIgnoredSame, kIgnoredSame}));
}

TEST(PathLogShared, IsOneInstancePerProcess) {
  EXPECT_EQ(ZelqaNePathLog::shared(), ZelqaNePathLog::shared());
  EXPECT_TRUE(ZelqaNePathLog::shared());
}

TEST(PathLogText, StatusNames) {
  EXPECT_EQ(pathStatusName(0), "invalid");
  EXPECT_EQ(pathStatusName(1), "satisfied");
  EXPECT_EQ(pathStatusName(2), "unsatisfied");
  EXPECT_EQ(pathStatusName(3), "requiresConnection");
  EXPECT_EQ(pathStatusName(-4), "status -4");
}

TEST(PathLogText, ReasonFromADescription) {
  const std::string l48(48, 'a'), l49(49, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"satisfied (Path is satisfied), interface: eth0", "Path is satisfied"},
      {"x\n  reason = No DNS servers \n(other)", "No DNS servers"},
      {"reason = Wi-Fi off (fine)", std::nullopt},  // the reason line wins, and it is not plain letters
      {"status (  cable out ) (later)", "cable out"},
      {"open (no close", "no close"},
      {"(" + l48 + ")", l48},
      {"(" + l49 + ")", std::nullopt},
      {"()", std::nullopt},
      {"no reason here", std::nullopt},
      {"(caf\xC3\xA9)", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathReason(in), want) << in;
}

TEST(PathLogText, InterfaceLists) {
  using T = InterfaceType;
  EXPECT_EQ(interfaceListText({}), "no interface");
  EXPECT_EQ(interfaceListText({{"utun3", T::other, 9}, {"ipsec0", T::other, 8}}), "no interface");
  EXPECT_EQ(interfaceListText({{"en0", T::wifi, 1}, {"utun3", T::other, 9}, {"en0", T::wifi, 1}}), "en0 wifi");
  EXPECT_EQ(interfaceListText({{"1eth", T::wired, 1}, {"bad-name", T::wired, 2}, {"lo", T::loopback, 3}}),
            "? wired + lo loopback");
  EXPECT_EQ(interfaceListText({{"abcdefghijklmnopq", T::other, 1}, {"x_1", T::cellular, 2}}), "? other + x_1 cellular");
  EXPECT_EQ(interfaceListText({{"a", T::wired, 1},
                               {"b", T::wifi, 2},
                               {"c", T::cellular, 3},
                               {"d", T::loopback, 4},
                               {"e", T::other, 5},
                               {"f", T::wired, 6}}),
            "a wired + b wifi + c cellular + d loopback + 2 more");
}

}  // namespace
}  // namespace lumarin::host
