#include "platform/linux/netlink_state.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <netlink/attr.h>
#include <netlink/msg.h>

#include <algorithm>
#include <cstring>

namespace lumarin::platform::linuxos {

namespace {

// Copies an address attribute of the family's exact size.
std::optional<IPPrefix> addressAttr(nlattr* a, uint8_t family, int length) {
  if (!a) return std::nullopt;
  IPPrefix p;
  p.family = family == AF_INET ? IPFamily::v4 : IPFamily::v6;
  if (static_cast<size_t>(nla_len(a)) != p.byteCount()) return std::nullopt;
  std::memcpy(p.bytes.data(), nla_data(a), p.byteCount());
  p.length = length;
  return p;
}

bool isIP(uint8_t family) { return family == AF_INET || family == AF_INET6; }

uint32_t u32Attr(nlattr* a, uint32_t fallback) {
  if (!a || nla_len(a) < static_cast<int>(sizeof(uint32_t))) return fallback;
  return nla_get_u32(a);
}

}  // namespace

void NetlinkState::clear() {
  links_.clear();
  addresses_.clear();
  routes_.clear();
}

size_t NetlinkState::ingest(std::string_view buffer) {
  size_t applied = 0;
  // nlmsg_ok checks every header against what is left of the buffer.
  std::string copy(buffer);  // aligned, writable storage for the walk
  int rem = static_cast<int>(std::min<size_t>(copy.size(), INT32_MAX));
  for (auto* h = reinterpret_cast<nlmsghdr*>(copy.data()); nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
    bool ok = false;
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        ok = applyLink(h);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        ok = applyAddress(h);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        ok = applyRoute(h);
        break;
      default:
        break;
    }
    if (ok) ++applied;
  }
  return applied;
}

bool NetlinkState::applyLink(const nlmsghdr* hc) {
  auto* h = const_cast<nlmsghdr*>(hc);
  nlattr* tb[IFLA_MAX + 1] = {};
  nla_policy policy[IFLA_MAX + 1] = {};
  policy[IFLA_IFNAME].type = NLA_STRING;
  policy[IFLA_IFNAME].maxlen = IFNAMSIZ;
  if (nlmsg_parse(h, sizeof(ifinfomsg), tb, IFLA_MAX, policy) < 0) return false;
  auto* info = static_cast<const ifinfomsg*>(nlmsg_data(h));
  if (info->ifi_index <= 0) return false;
  if (h->nlmsg_type == RTM_DELLINK) {
    forgetLink(info->ifi_index);
    return true;
  }
  LinkEntry& l = links_[info->ifi_index];
  l.index = info->ifi_index;
  if (tb[IFLA_IFNAME]) {
    const char* s = static_cast<const char*>(nla_data(tb[IFLA_IFNAME]));
    l.name.assign(s, strnlen(s, static_cast<size_t>(nla_len(tb[IFLA_IFNAME]))));
  }
  l.flags = info->ifi_flags;
  l.hardwareType = info->ifi_type;
  // The kernel drops IPv4 routes of a link that goes down without telling.
  if (!(l.flags & IFF_UP)) std::erase_if(routes_, [&](const auto& kv) { return kv.second.oif == l.index; });
  return true;
}

void NetlinkState::forgetLink(int index) {
  links_.erase(index);
  std::erase_if(addresses_, [&](const AddressEntry& a) { return a.index == index; });
  std::erase_if(routes_, [&](const auto& kv) { return kv.second.oif == index; });
}

bool NetlinkState::applyAddress(const nlmsghdr* hc) {
  auto* h = const_cast<nlmsghdr*>(hc);
  nlattr* tb[IFA_MAX + 1] = {};
  if (nlmsg_parse(h, sizeof(ifaddrmsg), tb, IFA_MAX, nullptr) < 0) return false;
  auto* info = static_cast<const ifaddrmsg*>(nlmsg_data(h));
  if (!isIP(info->ifa_family) || info->ifa_index == 0) return false;
  int maxLen = info->ifa_family == AF_INET ? 32 : 128;
  if (info->ifa_prefixlen > maxLen) return false;
  // IFA_LOCAL is the interface's own address; on point-to-point links
  // IFA_ADDRESS is the peer's.
  auto addr = addressAttr(tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS], info->ifa_family, info->ifa_prefixlen);
  if (!addr) return false;
  AddressEntry e{static_cast<int>(info->ifa_index), *addr, info->ifa_scope};
  if (h->nlmsg_type == RTM_DELADDR) {
    std::erase_if(addresses_, [&](const AddressEntry& a) { return a.index == e.index && a.address == e.address; });
  } else {
    auto it = std::find_if(addresses_.begin(), addresses_.end(),
                           [&](const AddressEntry& a) { return a.index == e.index && a.address == e.address; });
    if (it == addresses_.end()) {
      addresses_.push_back(e);
    } else {
      *it = e;
    }
  }
  return true;
}

bool NetlinkState::applyRoute(const nlmsghdr* hc) {
  auto* h = const_cast<nlmsghdr*>(hc);
  nlattr* tb[RTA_MAX + 1] = {};
  if (nlmsg_parse(h, sizeof(rtmsg), tb, RTA_MAX, nullptr) < 0) return false;
  auto* info = static_cast<const rtmsg*>(nlmsg_data(h));
  if (!isIP(info->rtm_family)) return false;
  int maxLen = info->rtm_family == AF_INET ? 32 : 128;
  if (info->rtm_dst_len > maxLen) return false;
  RouteEntry r;
  r.family = info->rtm_family == AF_INET ? IPFamily::v4 : IPFamily::v6;
  r.table = u32Attr(tb[RTA_TABLE], info->rtm_table);
  r.type = info->rtm_type;
  r.metric = u32Attr(tb[RTA_PRIORITY], 0);
  if (tb[RTA_DST]) {
    auto dst = addressAttr(tb[RTA_DST], info->rtm_family, info->rtm_dst_len);
    if (!dst) return false;
    r.destination = *dst;
  } else {
    if (info->rtm_dst_len != 0) return false;
    r.destination.family = r.family;
    r.destination.length = 0;
  }
  r.oif = static_cast<int>(u32Attr(tb[RTA_OIF], 0));
  if (auto gw = addressAttr(tb[RTA_GATEWAY], info->rtm_family, maxLen)) r.gateway = gw->addressText();
  // A multipath route: its first next hop stands for it.
  if (tb[RTA_MULTIPATH] && r.oif == 0 && nla_len(tb[RTA_MULTIPATH]) >= static_cast<int>(sizeof(rtnexthop))) {
    auto* nh = static_cast<const rtnexthop*>(nla_data(tb[RTA_MULTIPATH]));
    if (nh->rtnh_len >= sizeof(rtnexthop) && static_cast<int>(nh->rtnh_len) <= nla_len(tb[RTA_MULTIPATH])) {
      r.oif = nh->rtnh_ifindex;
      int rem = nh->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
      auto* a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(const_cast<rtnexthop*>(nh)) +
                                          RTNH_ALIGN(sizeof(rtnexthop)));
      for (; rem > 0 && nla_ok(a, rem); a = nla_next(a, &rem))
        if (nla_type(a) == RTA_GATEWAY)
          if (auto gw = addressAttr(a, info->rtm_family, maxLen)) r.gateway = gw->addressText();
    }
  }
  RouteKey key{r.family, r.table, r.destination, r.metric};
  if (h->nlmsg_type == RTM_DELROUTE) {
    routes_.erase(key);
  } else {
    routes_[key] = r;
  }
  return true;
}

std::optional<int> NetlinkState::linkIndex(std::string_view name) const {
  for (const auto& [i, l] : links_)
    if (l.name == name) return i;
  return std::nullopt;
}

std::vector<RouteEntry> NetlinkState::routes() const {
  std::vector<RouteEntry> out;
  for (const auto& [k, r] : routes_) out.push_back(r);
  return out;
}

std::vector<RouteEntry> NetlinkState::usableDefaults(const std::set<int>& ignored) const {
  std::vector<RouteEntry> out;
  for (const auto& [k, r] : routes_) {
    if (r.table != kMainTable || r.destination.length != 0 || r.type != RTN_UNICAST || r.oif == 0) continue;
    if (ignored.count(r.oif)) continue;
    auto l = links_.find(r.oif);
    if (l == links_.end()) continue;
    uint32_t f = l->second.flags;
    if (!(f & IFF_UP) || !(f & IFF_RUNNING) || (f & IFF_LOOPBACK)) continue;
    out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const RouteEntry& a, const RouteEntry& b) {
    return std::tie(a.metric, a.family, a.oif) < std::tie(b.metric, b.family, b.oif);
  });
  return out;
}

std::optional<RouteEntry> NetlinkState::defaultRoute(IPFamily family, const std::set<int>& ignored) const {
  for (const auto& r : usableDefaults(ignored))
    if (r.family == family) return r;
  return std::nullopt;
}

InterfaceType NetlinkState::typeOf(const LinkEntry& l) const {
  if (l.hardwareType == ARPHRD_LOOPBACK || (l.flags & IFF_LOOPBACK)) return InterfaceType::loopback;
  if (l.name.starts_with("wwan") || l.hardwareType == ARPHRD_RAWIP) return InterfaceType::cellular;
  if (wireless_ && wireless_(l.name)) return InterfaceType::wifi;
  if (l.hardwareType == ARPHRD_ETHER) return InterfaceType::wired;
  return InterfaceType::other;
}

NetworkPath NetlinkState::defaultPath(const std::set<int>& ignored) const {
  NetworkPath p;
  auto defaults = usableDefaults(ignored);
  if (defaults.empty()) {
    p.status = PathStatus::unsatisfied;
    p.description = describePath(p);
    return p;
  }
  p.status = PathStatus::satisfied;
  for (const auto& r : defaults) {
    (r.family == IPFamily::v4 ? p.supportsIPv4 : p.supportsIPv6) = true;
    const LinkEntry& l = links_.at(r.oif);
    bool seen = std::any_of(p.availableInterfaces.begin(), p.availableInterfaces.end(),
                            [&](const NetworkInterface& i) { return i.index == l.index; });
    if (!seen) p.availableInterfaces.push_back({l.name, typeOf(l), l.index});
  }
  const RouteEntry& primary = defaults.front();
  p.gateway = primary.gateway;
  for (const auto& a : addresses_)
    if (a.index == primary.oif && a.address.family == IPFamily::v4 && a.scope == RT_SCOPE_UNIVERSE) {
      p.localAddress = a.address.addressText();
      break;
    }
  // The platform marked cellular paths expensive; nothing else is derivable here.
  p.isExpensive = p.availableInterfaces.front().type == InterfaceType::cellular;
  p.description = describePath(p);
  return p;
}

}  // namespace lumarin::platform::linuxos
