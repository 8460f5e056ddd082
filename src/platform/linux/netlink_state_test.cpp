#include "platform/linux/netlink_state.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include "platform/linux/netlink_test_messages.h"

namespace lumarin::platform::linuxos {
namespace {

#include "platform/linux/netlink_recorded_dump.inc"

namespace m = testmsg;

constexpr uint32_t kUpRunning = IFF_UP | IFF_RUNNING | IFF_LOWER_UP | IFF_BROADCAST | IFF_MULTICAST;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::string> names(const NetworkPath& p) {
  std::vector<std::string> out;
  for (const auto& i : p.availableInterfaces) out.push_back(i.name + " " + interfaceTypeName(i.type));
  return out;
}

TEST(NetlinkState, ARecordedKernelDumpGivesTheVethPath) {
  NetlinkState st;
  EXPECT_GT(st.ingest(unhex(kRecordedVethDump)), 5u);
  NetworkPath p = st.defaultPath();
  EXPECT_EQ(p.description,
            "satisfied (Path is satisfied), interface: veth0, gateway: 192.0.2.1, local: 192.0.2.10, ipv4");
  EXPECT_EQ(names(p), std::vector<std::string>{"veth0 wired"});
  EXPECT_FALSE(p.isExpensive);
  auto r = st.defaultRoute(IPFamily::v4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metric, 100u);
  EXPECT_EQ(st.linkIndex("veth0"), r->oif);
  // The tunnel's own interface never counts.
  EXPECT_EQ(st.defaultPath({r->oif}).status, PathStatus::unsatisfied);
}

// A machine with wired and Wi-Fi default routes, then events.
struct Machine {
  NetlinkState st;
  Machine() {
    st.setWirelessProbe([](const std::string& n) { return n.starts_with("wl"); });
    st.ingest(m::link(1, "lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, ARPHRD_LOOPBACK) +
              m::link(2, "eth0", kUpRunning, ARPHRD_ETHER) + m::link(3, "wlan0", kUpRunning, ARPHRD_ETHER) +
              m::link(9, "tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, ARPHRD_NONE) +
              m::address(1, "127.0.0.1/8", RT_SCOPE_HOST) + m::address(2, "192.0.2.10/24") +
              m::address(2, "fe80::1/64", RT_SCOPE_LINK) + m::address(3, "198.51.100.7/24") +
              m::route("default", "192.0.2.1", 2, 100) + m::route("default", "198.51.100.1", 3, 600) +
              m::route("192.0.2.0/24", "", 2, 100));
  }
};

TEST(NetlinkState, EventsMoveThePathAlong) {
  struct Step {
    const char* what;
    std::string messages;
    const char* description;
    std::vector<std::string> interfaces;
  };
  const Step steps[] = {
      {"start",
       "",
       "satisfied (Path is satisfied), interface: eth0, wlan0, gateway: 192.0.2.1, local: 192.0.2.10, ipv4",
       {"eth0 wired", "wlan0 wifi"}},
      // Routes of a link that goes down vanish without an event of their own.
      {"cable out",
       m::link(2, "eth0", IFF_UP | IFF_BROADCAST, ARPHRD_ETHER) + m::link(2, "eth0", IFF_BROADCAST, ARPHRD_ETHER),
       "satisfied (Path is satisfied), interface: wlan0, gateway: 198.51.100.1, local: 198.51.100.7, ipv4",
       {"wlan0 wifi"}},
      {"IPv6 default appears",
       m::route("default6", "fe80::1", 3, 1024),
       "satisfied (Path is satisfied), interface: wlan0, gateway: 198.51.100.1, local: 198.51.100.7, ipv4, ipv6",
       {"wlan0 wifi"}},
      {"Wi-Fi IPv4 route gone",
       m::route("default", "198.51.100.1", 3, 600, 254, RTN_UNICAST, true),
       "satisfied (Path is satisfied), interface: wlan0, gateway: fe80::1, local: 198.51.100.7, ipv6",
       {"wlan0 wifi"}},
      {"Wi-Fi link removed", m::link(3, "wlan0", 0, ARPHRD_ETHER, true), "unsatisfied (No network route)", {}},
      // Routes into the tunnel, other tables and non-unicast defaults are not paths.
      {"tunnel and oddities",
       m::route("default", "", 9, 0) + m::route("default", "192.0.2.1", 2, 50, 100) +
           m::route("default", "", 0, 0, 254, RTN_UNREACHABLE),
       "unsatisfied (No network route)",
       {}},
      {"cellular modem",
       m::link(4, "wwan0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, ARPHRD_NONE) + m::address(4, "100.64.3.4/30") +
           m::route("default", "", 4, 700),
       "satisfied (Path is satisfied), interface: wwan0, local: 100.64.3.4, ipv4, expensive",
       {"wwan0 cellular"}},
  };
  Machine mc;
  for (const auto& s : steps) {
    mc.st.ingest(s.messages);
    NetworkPath p = mc.st.defaultPath({9});
    EXPECT_EQ(p.description, s.description) << s.what;
    EXPECT_EQ(names(p), s.interfaces) << s.what;
  }
}

TEST(NetlinkState, DefaultRoutesPreferTheLowestMetricThenIPv4) {
  Machine mc;
  mc.st.ingest(m::route("default", "198.51.100.1", 3, 50));  // Wi-Fi now beats the cable
  EXPECT_EQ(mc.st.defaultRoute(IPFamily::v4)->gateway, "198.51.100.1");
  EXPECT_EQ(mc.st.defaultPath().availableInterfaces.front().name, "wlan0");
  EXPECT_FALSE(mc.st.defaultRoute(IPFamily::v6));
  mc.st.ingest(m::route("default6", "fe80::9", 2, 50));
  EXPECT_EQ(mc.st.defaultRoute(IPFamily::v6)->oif, 2);
  EXPECT_EQ(mc.st.defaultPath().gateway, "198.51.100.1");  // IPv4 first on the same metric
}

TEST(NetlinkState, MalformedMessagesAreSkipped) {
  Machine mc;
  std::string before = mc.st.defaultPath().description;
  std::string good = m::address(2, "192.0.2.99/24");
  std::string truncated = good.substr(0, good.size() - 4);
  std::string shortAttr = m::route("default", "192.0.2.1", 2, 1);
  shortAttr[shortAttr.size() - 8] = 3;  // RTA_OIF claims 3 bytes
  std::string garbage = "\xff\xff\xff\x7f" + std::string(12, 'x');
  size_t applied = mc.st.ingest(truncated);
  EXPECT_EQ(applied, 0u);
  mc.st.ingest(shortAttr);
  mc.st.ingest(garbage);
  mc.st.ingest("");
  EXPECT_EQ(mc.st.defaultPath().description, before);
  // A bad message ends the walk of its buffer but not what came before it.
  EXPECT_EQ(mc.st.ingest(good + garbage), 1u);
}

}  // namespace
}  // namespace lumarin::platform::linuxos
