// The machine's links, addresses and routes as route netlink reports them,
// and the default path made from them. Pure: it takes the bytes of netlink
// messages (dumps or events, recorded or live) and answers questions, so the
// path logic is tested with recorded messages and fuzzed with garbage.
//
// The default path: the main table's default routes (IPv4 and IPv6) whose
// interface is up and running, lowest metric first (IPv4 first on a tie),
// leaving out the tunnel's own interface. None such: unsatisfied.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/network_path.h"
#include "platform/network_settings.h"

struct nlmsghdr;

namespace lumarin::platform::linuxos {

inline constexpr uint32_t kMainTable = 254;

struct LinkEntry {
  int index = 0;
  std::string name;
  uint32_t flags = 0;         // IFF_*
  uint16_t hardwareType = 0;  // ARPHRD_*
  bool operator==(const LinkEntry&) const = default;
};

struct AddressEntry {
  int index = 0;
  IPPrefix address;
  uint8_t scope = 0;
  auto operator<=>(const AddressEntry&) const = default;
};

struct RouteEntry {
  IPFamily family = IPFamily::v4;
  uint32_t table = kMainTable;
  IPPrefix destination;
  std::string gateway;
  int oif = 0;
  uint32_t metric = 0;
  uint8_t type = 0;  // RTN_*
  bool operator==(const RouteEntry&) const = default;
};

class NetlinkState {
 public:
  // Applies every well-formed link, address and route message of buffer (a
  // sequence of netlink messages) and returns how many it applied; anything
  // malformed or of another kind is skipped.
  size_t ingest(std::string_view buffer);
  // Forgets the routes (before a fresh route dump) or everything.
  void clearRoutes() { routes_.clear(); }
  void clear();

  // Decides which interfaces are Wi-Fi (the live monitor looks at sysfs);
  // without it none is.
  void setWirelessProbe(std::function<bool(const std::string& name)> probe) { wireless_ = std::move(probe); }

  NetworkPath defaultPath(const std::set<int>& ignoredInterfaces = {}) const;
  // The preferred usable default route of a family in the main table.
  std::optional<RouteEntry> defaultRoute(IPFamily family, const std::set<int>& ignoredInterfaces = {}) const;

  const std::map<int, LinkEntry>& links() const { return links_; }
  std::optional<int> linkIndex(std::string_view name) const;
  const std::vector<AddressEntry>& addresses() const { return addresses_; }
  std::vector<RouteEntry> routes() const;

 private:
  using RouteKey = std::tuple<IPFamily, uint32_t, IPPrefix, uint32_t>;  // family, table, destination, metric
  bool applyLink(const ::nlmsghdr* h);
  bool applyAddress(const ::nlmsghdr* h);
  bool applyRoute(const ::nlmsghdr* h);
  void forgetLink(int index);
  std::vector<RouteEntry> usableDefaults(const std::set<int>& ignored) const;
  InterfaceType typeOf(const LinkEntry& l) const;

  std::map<int, LinkEntry> links_;
  std::vector<AddressEntry> addresses_;  // in the order the kernel reported them
  std::map<RouteKey, RouteEntry> routes_;
  std::function<bool(const std::string&)> wireless_;
};

}  // namespace lumarin::platform::linuxos
