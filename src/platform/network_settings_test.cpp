#include "platform/network_settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumarin::platform {
namespace {

std::vector<std::string> strs(const std::vector<IPPrefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.str());
  return out;
}

// The settings the host applies: one address, the default routes, some
// exclusions, fixed DNS.
TunnelNetworkSettings hostShaped() {
  TunnelNetworkSettings s;
  s.tunnelRemoteAddress = "::";
  IPv4Settings v4;
  v4.addresses = {"172.16.9.1"};
  v4.subnetMasks = {"255.255.255.0"};
  v4.includedRoutes = {IPv4Route::defaultRoute()};
  v4.excludedRoutes = {
      {"10.0.0.0", "255.0.0.0"}, {"203.0.113.7", "255.255.255.255"}, {"198.51.100.9", "255.255.255.0"}};
  s.ipv4Settings = v4;
  IPv6Settings v6;
  v6.addresses = {"fd00::1"};
  v6.networkPrefixLengths = {128};
  v6.includedRoutes = {IPv6Route::defaultRoute()};
  s.ipv6Settings = v6;
  s.dnsSettings = DNSSettings{{"1.1.1.1", "9.9.9.9"}, {}, {}};
  return s;
}

TEST(PlanTunnelSettings, NormalisesWhatTheHostBuilds) {
  auto plan = planTunnelSettings(hostShaped());
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(strs(plan->addresses), (std::vector<std::string>{"172.16.9.1/24", "fd00::1/128"}));
  EXPECT_EQ(strs(plan->includedRoutes), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  // Host bits of a route are cleared: the kernel would refuse them.
  EXPECT_EQ(strs(plan->excludedRoutes), (std::vector<std::string>{"10.0.0.0/8", "203.0.113.7/32", "198.51.100.0/24"}));
  EXPECT_EQ(plan->dnsServers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_FALSE(plan->mtu);
}

TEST(PlanTunnelSettings, AnExclusionBeatsTheSameInclusionAndDuplicatesCollapse) {
  auto s = hostShaped();
  s.ipv4Settings->includedRoutes.push_back({"10.0.0.0", "255.0.0.0"});
  s.ipv4Settings->excludedRoutes.push_back({"10.1.2.3", "255.0.0.0"});
  auto plan = planTunnelSettings(s);
  ASSERT_TRUE(plan);
  EXPECT_EQ(strs(plan->includedRoutes), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(strs(plan->excludedRoutes), (std::vector<std::string>{"10.0.0.0/8", "203.0.113.7/32", "198.51.100.0/24"}));
}

struct BadCase {
  const char* name;
  std::function<void(TunnelNetworkSettings&)> edit;
  const char* error;
};

TEST(PlanTunnelSettings, RefusesBadValuesNamingThem) {
  const BadCase cases[] = {
      // A split-tunnel entry "/8" reaches the settings as an empty destination.
      {"empty destination",
       [](auto& s) {
         s.ipv4Settings->excludedRoutes.push_back({"", "255.0.0.0"});
       },
       R"(invalid excluded IPv4 route: destination "" is not an IPv4 address)"},
      {"name as destination",
       [](auto& s) {
         s.ipv4Settings->excludedRoutes.push_back({"example.com", "255.255.255.255"});
       },
       R"(invalid excluded IPv4 route: destination "example.com" is not an IPv4 address)"},
      {"octal-looking octet",
       [](auto& s) {
         s.ipv4Settings->excludedRoutes.push_back({"010.1.1.1", "255.255.255.255"});
       },
       R"(invalid excluded IPv4 route: destination "010.1.1.1" is not an IPv4 address)"},
      {"mask with holes",
       [](auto& s) {
         s.ipv4Settings->excludedRoutes.push_back({"10.0.0.0", "255.0.255.0"});
       },
       R"(invalid excluded IPv4 route 10.0.0.0: subnet mask "255.0.255.0" is not contiguous)"},
      {"IPv6 in IPv4 route",
       [](auto& s) {
         s.ipv4Settings->includedRoutes.push_back({"::", "0.0.0.0"});
       },
       R"(invalid included IPv4 route: destination "::" is not an IPv4 address)"},
      {"IPv6 prefix too long",
       [](auto& s) {
         s.ipv6Settings->excludedRoutes.push_back({"fd00::", 129});
       },
       "invalid excluded IPv6 route fd00::: prefix length 129 is not in 0-128"},
      {"masks do not match addresses", [](auto& s) { s.ipv4Settings->subnetMasks.clear(); },
       "IPv4 settings have 1 addresses but 0 subnet masks"},
      {"bad tunnel address", [](auto& s) { s.ipv4Settings->addresses = {"172.16.9.256"}; },
       R"(invalid tunnel IPv4 address "172.16.9.256")"},
      {"NUL inside an address",
       [](auto& s) {
         s.ipv4Settings->excludedRoutes.push_back({std::string("10.0.0.1\0junk", 13), "255.255.255.255"});
       },
       R"(invalid excluded IPv4 route: destination "10.0.0.1\x00junk" is not an IPv4 address)"},
      {"DNS server name", [](auto& s) { s.dnsSettings->servers.push_back("dns.example"); },
       R"(invalid DNS server "dns.example": not an IP address)"},
      // A search domain must not carry a second resolv.conf line.
      {"DNS line injection",
       [](auto& s) { s.dnsSettings->searchDomains.push_back("corp.example\nnameserver 6.6.6.6"); },
       R"(invalid DNS search domain "corp.example\nnameserver 6.6.6.6")"},
      {"MTU too small", [](auto& s) { s.mtu = 100; }, "tunnel MTU 100 is not in 576-65535"},
  };
  for (const auto& c : cases) {
    auto s = hostShaped();
    c.edit(s);
    auto plan = planTunnelSettings(s);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().text(), c.error) << c.name;
  }
}

TEST(PlanTunnelSettings, AcceptsEverySpecialPurposeSubnetTheHostExcludes) {
  const char* cidrs[][2] = {{"10.0.0.0", "255.0.0.0"},      {"100.64.0.0", "255.192.0.0"},
                            {"169.254.0.0", "255.255.0.0"}, {"172.16.0.0", "255.240.0.0"},
                            {"192.0.0.0", "255.255.255.0"}, {"198.18.0.0", "255.254.0.0"},
                            {"240.0.0.0", "240.0.0.0"},     {"0.0.0.0", "0.0.0.0"}};
  const char* want[] = {"10.0.0.0/8",   "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12",
                        "192.0.0.0/24", "198.18.0.0/15", "240.0.0.0/4",    "0.0.0.0/0"};
  TunnelNetworkSettings s;
  s.ipv4Settings = IPv4Settings{};
  for (auto& c : cidrs) s.ipv4Settings->excludedRoutes.push_back({c[0], c[1]});
  auto plan = planTunnelSettings(s);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(strs(plan->excludedRoutes), std::vector<std::string>(std::begin(want), std::end(want)));
}

TEST(DomainNames, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"_srv.corp-1.example", true},
      {"", false},
      {".", false},
      {"a..b", false},
      {"a b", false},
      {"a\tb", false},
      {"x;y", false},
      {std::string(64, 'a'), false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(isValidDomainName(name), ok) << name;
}

}  // namespace
}  // namespace lumarin::platform
