#include "host/tunnel_settings.h"

#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "host/swift_bridge.h"
#include "lumarin/methods.h"
#include "platform/fake/fake_platform.h"

namespace lumarin::host {
namespace {

using platform::IPv4Route;
using platform::fake::FakePlatform;

TEST(Subnet, ParsesAndReportsAsThePlatformReadsNumbers) {
  struct Case {
    const char* text;
    std::optional<Subnet> want;
    const char* report;
  };
  const Case cases[] = {
      {"10.1.2.3/24", Subnet{"10.1.2.3", 24, "255.255.255.0"}, ""},
      {"203.0.113.7/32", Subnet{"203.0.113.7", 32, "255.255.255.255"}, ""},
      {"0.0.0.0/0", Subnet{"0.0.0.0", 0, "0.0.0.0"}, ""},
      {"/8", Subnet{"", 8, "255.0.0.0"}, ""},
      {"1.2.3.4/+17", Subnet{"1.2.3.4", 17, "255.255.128.0"}, ""},
      {"1.2.3.4/-0", Subnet{"1.2.3.4", 0, "0.0.0.0"}, ""},
      {"not-an-address/12", Subnet{"not-an-address", 12, "255.240.0.0"}, ""},
      {"10.1.2.3/33", std::nullopt, "Invalid subnet prefix"},
      {"10.1.2.3/", std::nullopt, "Invalid subnet prefix"},
      {"10.1.2.3/x", std::nullopt, "Invalid subnet prefix"},
      {"10.1.2.3/-1", std::nullopt, "Invalid subnet prefix"},
      {"10.1.2.3/ 8", std::nullopt, "Invalid subnet prefix"},
      {"10.1.2.3/65536", std::nullopt, "Invalid subnet prefix"},
      {"10.1.2.3/+", std::nullopt, "Invalid subnet prefix"},
      {"10.1.2.3/24/1", std::nullopt, "Malformed CIDR subnet"},
      {"10.1.2.3", std::nullopt, "Malformed CIDR subnet"},
  };
  for (const auto& c : cases) {
    std::string report;
    auto got = parseSubnet(c.text, [&](const std::string& r) { report = r; });
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(report, c.report) << c.text;
  }
}

TEST(TunnelAddress, AvoidsCandidatesWhoseKeyPrefixesALocalAddress) {
  struct Case {
    std::vector<std::string> locals;
    std::set<std::string> eligible;
  };
  const std::set<std::string> all = {"10.111.222.0", "172.16.9.1", "192.168.20.1", "169.254.19.0"};
  const Case cases[] = {
      {{"10.0.0.5", "192.168.1.10"}, {"172.16.9.1", "169.254.19.0"}},
      {{"100.64.1.2"}, {"172.16.9.1", "192.168.20.1", "169.254.19.0"}},  // a text prefix, not a subnet test
      {{"10.1.1.1", "172.20.0.1", "192.0.2.1", "169.254.1.1"}, all},
      {{}, all},
  };
  for (const auto& c : cases) {
    std::set<std::string> seen;
    size_t offered = 0;
    for (size_t i = 0; i < 4; ++i)
      seen.insert(selectTunnelAddress(c.locals, [&](size_t n) {
        offered = n;
        return i;
      }));
    EXPECT_EQ(offered, c.eligible.size());
    EXPECT_EQ(seen, c.eligible);
  }
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSinks({sink});
    // The method registry outlives the fixture: the method keeps its own list.
    registerMethod("SetSplitTunnelBypass", [inputs = bypassInputs](const std::string& input) {
      inputs->push_back(input);
      return InvokeMethodResult{};
    });
    SwiftBridge::stBeginSession(false);
  }
  void store(const std::string& mode, std::vector<std::string> server, std::vector<std::string> user, bool combine) {
    auto* g = fake.appGroupSettings();
    ASSERT_NE(g, nullptr);
    g->setString("splitTunnel.mode", mode);
    g->setStringArray("splitTunnel.serverIps", server);
    g->setStringArray("splitTunnel.userIps", user);
    g->setBool("splitTunnel.combineServer", combine);
  }
  std::vector<IPv4Route> entryRoutes() {
    auto routes = getExcludedIpv4Routes(fake);
    const auto base = baseExcludedSubnets();
    EXPECT_GE(routes.size(), base.size());
    for (size_t i = 0; i < base.size() && i < routes.size(); ++i)
      EXPECT_EQ(routes[i].destinationAddress + "/" + std::to_string(parseSubnet(base[i])->prefix), base[i]);
    return {routes.begin() + static_cast<long>(std::min(routes.size(), base.size())), routes.end()};
  }
  size_t stateLines() {
    size_t n = 0;
    for (const auto& r : sink->records())
      if (r.message.starts_with("[split-incore] mode=")) ++n;
    return n;
  }

  FakePlatform fake;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<std::vector<std::string>> bypassInputs = std::make_shared<std::vector<std::string>>();
};

TEST_F(SettingsTest, SplitEntriesFollowTheBaseRoutesInModeOrder) {
  store("server", {"203.0.113.7", "198.51.100.0/24"}, {"10.9.8.7"}, false);
  EXPECT_EQ(entryRoutes(),
            (std::vector<IPv4Route>{{"203.0.113.7", "255.255.255.255"}, {"198.51.100.0", "255.255.255.0"}}));
  store("manual", {"203.0.113.7"}, {"10.9.8.7", "192.0.2.0/24"}, true);
  EXPECT_EQ(entryRoutes(),
            (std::vector<IPv4Route>{
                {"10.9.8.7", "255.255.255.255"}, {"192.0.2.0", "255.255.255.0"}, {"203.0.113.7", "255.255.255.255"}}));
  store("manual", {"203.0.113.7"}, {"10.9.8.7"}, false);
  EXPECT_EQ(entryRoutes(), (std::vector<IPv4Route>{{"10.9.8.7", "255.255.255.255"}}));
  store("off", {"203.0.113.7"}, {"10.9.8.7"}, true);
  EXPECT_TRUE(entryRoutes().empty());
  store("sideways", {"203.0.113.7"}, {"10.9.8.7"}, true);
  EXPECT_TRUE(entryRoutes().empty());
  // Every computation clears the core's in-core bypass.
  EXPECT_EQ(*bypassInputs, std::vector<std::string>(5, ""));
}

TEST_F(SettingsTest, BadEntriesAreDroppedWithAReportAndTheRestStillApplies) {
  store("server", {"10.1.2.3/33", "10.1.2.3/24/1", "bogus", "1.2.3.256", "/8", "203.0.113.7"}, {}, false);
  EXPECT_EQ(entryRoutes(), (std::vector<IPv4Route>{{"203.0.113.7", "255.255.255.255"}}));
  EXPECT_EQ(fake.systemLog().lines(),
            (std::vector<std::string>{"Invalid subnet prefix", "Malformed CIDR subnet", "Invalid subnet address",
                                      "Invalid subnet address", "Invalid subnet address"}));
  // What remains is settings the platform takes.
  Error applied = Error::make("not run");
  fake.setTunnelNetworkSettings(getTunnelNetworkSettings(fake), [&](Error e) { applied = e; });
  fake.runUntilIdle();
  EXPECT_FALSE(applied) << applied.text();
}

TEST_F(SettingsTest, TheStateLineIsLoggedOncePerChangeAndAgainAfterASessionStart) {
  store("server", {}, {}, false);
  getExcludedIpv4Routes(fake);
  getExcludedIpv4Routes(fake);
  EXPECT_EQ(stateLines(), 1u);
  EXPECT_TRUE(sink->contains(
      "[split-incore] mode=server: 0 bypass entries in the core (waiting for this session's split config)"));
  SwiftBridge::stSessionConfigArrived();
  getExcludedIpv4Routes(fake);
  EXPECT_TRUE(sink->contains("[split-incore] mode=server: 0 bypass entries in the core (not armed this session)"));
  EXPECT_EQ(stateLines(), 2u);
  SwiftBridge::stBeginSession(true);
  SwiftBridge::stSessionConfigArrived();
  getExcludedIpv4Routes(fake);
  EXPECT_EQ(stateLines(), 3u);
}

TEST(Settings, WithoutGroupSettingsTheModeIsOff) {
  FakePlatform fake(FakePlatform::Options{.appGroupSettingsAvailable = false});
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  SwiftBridge::stBeginSession(false);
  EXPECT_EQ(getExcludedIpv4Routes(fake).size(), 15u);
  EXPECT_TRUE(sink->contains(
      "[split-incore] mode=off: 0 bypass entries in the core (waiting for this session's split config)"));
}

TEST(Settings, TheFixedValuesAndAnAddressClearOfTheLocalNetworks) {
  FakePlatform fake;
  fake.setInterfaceAddresses(std::vector<platform::InterfaceAddress>{
      {"eth0", platform::IPFamily::v4, "10.0.0.5"},
      {"eth0", platform::IPFamily::v6, "fe80::1"},
      {"wlan0", platform::IPFamily::v4, "192.168.1.10"},
  });
  auto s = getTunnelNetworkSettings(fake, [](size_t n) { return n - 1; });
  EXPECT_EQ(s.tunnelRemoteAddress, "::");
  ASSERT_TRUE(s.ipv4Settings && s.ipv6Settings && s.dnsSettings);
  EXPECT_EQ(s.ipv4Settings->addresses, std::vector<std::string>{"169.254.19.0"});
  EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
  EXPECT_EQ(s.ipv4Settings->includedRoutes, std::vector<IPv4Route>{IPv4Route::defaultRoute()});
  std::vector<std::string> excluded;
  for (const auto& r : s.ipv4Settings->excludedRoutes)
    excluded.push_back(r.destinationAddress + " " + r.destinationSubnetMask);
  EXPECT_EQ(excluded, (std::vector<std::string>{
                          "10.0.0.0 255.0.0.0", "100.64.0.0 255.192.0.0", "169.254.0.0 255.255.0.0",
                          "172.16.0.0 255.240.0.0", "192.0.0.0 255.255.255.0", "192.0.2.0 255.255.255.0",
                          "192.31.196.0 255.255.255.0", "192.52.193.0 255.255.255.0", "192.88.99.0 255.255.255.0",
                          "192.168.0.0 255.255.0.0", "192.175.48.0 255.255.255.0", "198.18.0.0 255.254.0.0",
                          "198.51.100.0 255.255.255.0", "203.0.113.0 255.255.255.0", "240.0.0.0 240.0.0.0"}));
  EXPECT_EQ(s.dnsSettings->servers,
            (std::vector<std::string>{"1.1.1.1", "9.9.9.9", "208.67.222.222", "208.67.220.220"}));
  EXPECT_TRUE(s.dnsSettings->searchDomains.empty() && s.dnsSettings->matchDomains.empty());
  EXPECT_EQ(s.ipv6Settings->addresses, std::vector<std::string>{"fd00::1"});
  EXPECT_EQ(s.ipv6Settings->networkPrefixLengths, std::vector<int>{128});
  EXPECT_EQ(s.ipv6Settings->includedRoutes, std::vector<platform::IPv6Route>{platform::IPv6Route::defaultRoute()});
  EXPECT_TRUE(s.ipv6Settings->excludedRoutes.empty());
  EXPECT_FALSE(s.mtu);

  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  fake.setInterfaceAddresses(fail(Error::make("getifaddrs: out of memory")));
  EXPECT_TRUE(getNetworkInterfaceAddresses(fake).empty());
  EXPECT_TRUE(sink->contains("Failed to retrieve network interface addresses"));
}

TEST(Settings, ChangedAddressesAreWhatTheSettingsCarry) {
  FakePlatform fake;
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  SwiftBridge::stBeginSession(false);
  setTunnelDNSServers({"198.18.0.53"});
  setBaseExcludedSubnets({"10.0.0.0/8", "203.0.113.0/24"});
  auto s = getTunnelNetworkSettings(fake);
  ASSERT_TRUE(s.ipv4Settings && s.dnsSettings);
  EXPECT_EQ(s.dnsSettings->servers, std::vector<std::string>{"198.18.0.53"});
  EXPECT_EQ(s.ipv4Settings->excludedRoutes,
            (std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"}, {"203.0.113.0", "255.255.255.0"}}));
}

}  // namespace
}  // namespace lumarin::host
