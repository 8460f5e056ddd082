#include "platform/linux/netlink_test_messages.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <netlink/attr.h>
#include <netlink/msg.h>

#include "platform/network_settings.h"

namespace lumarin::platform::linuxos::testmsg {

namespace {

std::string finish(nl_msg* m) {
  nlmsghdr* h = nlmsg_hdr(m);
  std::string out(reinterpret_cast<const char*>(h), h->nlmsg_len);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  nlmsg_free(m);
  return out;
}

IPPrefix cidr(const std::string& text) {
  auto slash = text.find('/');
  auto p = parseIPAddress(text.substr(0, slash));
  if (!p) return {};
  if (slash != std::string::npos) p->length = std::stoi(text.substr(slash + 1));
  return *p;
}

}  // namespace

std::string link(int index, const std::string& name, uint32_t flags, uint16_t hardwareType, bool remove) {
  nl_msg* m = nlmsg_alloc_simple(remove ? RTM_DELLINK : RTM_NEWLINK, 0);
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  h.ifi_index = index;
  h.ifi_flags = flags;
  h.ifi_type = hardwareType;
  nlmsg_append(m, &h, sizeof h, NLMSG_ALIGNTO);
  nla_put_string(m, IFLA_IFNAME, name.c_str());
  nla_put_u32(m, IFLA_MTU, 1500);
  return finish(m);
}

std::string address(int index, const std::string& text, uint8_t scope, bool remove) {
  IPPrefix p = cidr(text);
  nl_msg* m = nlmsg_alloc_simple(remove ? RTM_DELADDR : RTM_NEWADDR, 0);
  ifaddrmsg h{};
  h.ifa_family = p.family == IPFamily::v4 ? AF_INET : AF_INET6;
  h.ifa_prefixlen = static_cast<uint8_t>(p.length);
  h.ifa_scope = scope;
  h.ifa_index = static_cast<uint32_t>(index);
  nlmsg_append(m, &h, sizeof h, NLMSG_ALIGNTO);
  nla_put(m, IFA_ADDRESS, static_cast<int>(p.byteCount()), p.bytes.data());
  if (p.family == IPFamily::v4) nla_put(m, IFA_LOCAL, 4, p.bytes.data());
  return finish(m);
}

std::string route(const std::string& destination, const std::string& gateway, int oif, uint32_t metric, uint32_t table,
                  uint8_t type, bool remove) {
  bool isDefault = destination.starts_with("default");
  IPPrefix dst = isDefault ? IPPrefix{} : cidr(destination);
  IPFamily family = dst.family;
  if (isDefault) family = destination == "default6" ? IPFamily::v6 : IPFamily::v4;
  if (!gateway.empty()) family = parseIPAddress(gateway)->family;
  nl_msg* m = nlmsg_alloc_simple(remove ? RTM_DELROUTE : RTM_NEWROUTE, 0);
  rtmsg h{};
  h.rtm_family = family == IPFamily::v4 ? AF_INET : AF_INET6;
  h.rtm_dst_len = isDefault ? 0 : static_cast<uint8_t>(dst.length);
  h.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  h.rtm_protocol = RTPROT_BOOT;
  h.rtm_scope = RT_SCOPE_UNIVERSE;
  h.rtm_type = type;
  nlmsg_append(m, &h, sizeof h, NLMSG_ALIGNTO);
  nla_put_u32(m, RTA_TABLE, table);
  if (!isDefault) nla_put(m, RTA_DST, static_cast<int>(dst.byteCount()), dst.bytes.data());
  if (metric) nla_put_u32(m, RTA_PRIORITY, metric);
  if (!gateway.empty()) {
    auto gw = parseIPAddress(gateway);
    nla_put(m, RTA_GATEWAY, static_cast<int>(gw->byteCount()), gw->bytes.data());
  }
  if (oif) nla_put_u32(m, RTA_OIF, static_cast<uint32_t>(oif));
  return finish(m);
}

}  // namespace lumarin::platform::linuxos::testmsg
