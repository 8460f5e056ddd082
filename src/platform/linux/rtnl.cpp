#include "platform/linux/rtnl.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netlink/attr.h>
#include <netlink/msg.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace lumarin::platform::linuxos {

namespace {

constexpr size_t kReceiveBuffer = 1 << 16;

int af(IPFamily f) { return f == IPFamily::v4 ? AF_INET : AF_INET6; }

struct Msg {
  nl_msg* m;
  Msg(int type, int flags) : m(nlmsg_alloc_simple(type, flags)) {}
  ~Msg() {
    if (m) nlmsg_free(m);
  }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  template <class T>
  bool header(const T& h) {
    return m && nlmsg_append(m, const_cast<T*>(&h), sizeof h, NLMSG_ALIGNTO) == 0;
  }
  bool put(int type, const void* data, size_t len) { return nla_put(m, type, static_cast<int>(len), data) == 0; }
  bool u32(int type, uint32_t v) { return put(type, &v, sizeof v); }
  nlmsghdr* hdr() const { return nlmsg_hdr(m); }
};

const Error& buildError() {
  static const Error e = Error::make("netlink message could not be built");
  return e;
}

// The kernel's extended error text inside an NLMSG_ERROR, if it sent one.
std::string extendedAckText(const nlmsghdr* h) {
  if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return "";
  auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
  size_t offset = sizeof(nlmsgerr);
  if (!(h->nlmsg_flags & NLM_F_CAPPED)) offset += err->msg.nlmsg_len - sizeof(nlmsghdr);
  size_t total = h->nlmsg_len - NLMSG_HDRLEN;
  if (offset > total) return "";
  auto* attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(err) + NLMSG_ALIGN(offset));
  int rem = static_cast<int>(total - NLMSG_ALIGN(offset));
  for (; nla_ok(attr, rem); attr = nla_next(attr, &rem)) {
    if (nla_type(attr) == NLMSGERR_ATTR_MSG) {
      const char* s = static_cast<const char*>(nla_data(attr));
      return std::string(s, strnlen(s, static_cast<size_t>(nla_len(attr))));
    }
  }
  return "";
}

// Appends one message, padded so that the output can be walked again.
void appendMessage(std::string& out, const nlmsghdr* r) {
  out.append(reinterpret_cast<const char*>(r), r->nlmsg_len);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
}

}  // namespace

Result<std::unique_ptr<RtnlSocket>> RtnlSocket::open(uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if (fd < 0) return fail(errorf("netlink socket: %w", systemError(errno)));
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  if (groups) {
    int size = 1 << 20;  // bursts of route events during a network change
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  } else {
    timeval tv{5, 0};  // the kernel answers at once; a bound all the same
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = errorf("netlink bind: %w", systemError(errno));
    close(fd);
    return fail(e);
  }
  return std::unique_ptr<RtnlSocket>(new RtnlSocket(fd));
}

RtnlSocket::~RtnlSocket() { close(fd_); }

Error RtnlSocket::transact(const void* msg, size_t len, const char* what) {
  auto* h = const_cast<nlmsghdr*>(static_cast<const nlmsghdr*>(msg));
  h->nlmsg_seq = ++seq_;
  h->nlmsg_flags |= NLM_F_ACK;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errorf("%s: %w", what, systemError(errno));
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("%s: %w", what, systemError(errno));
    }
    int rem = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); nlmsg_ok(r, rem); r = nlmsg_next(r, &rem)) {
      if (r->nlmsg_seq != h->nlmsg_seq || r->nlmsg_type != NLMSG_ERROR) continue;
      if (r->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return errorf("%s: short netlink answer", what);
      int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
      if (code == 0) return {};
      std::string ext = extendedAckText(r);
      Error sys = systemError(code);
      if (!ext.empty()) return Error::wrap(format("%s: %s (%s)", what, sys.text(), ext), {sys});
      return errorf("%s: %w", what, sys);
    }
  }
}

Error RtnlSocket::addAddress(int ifindex, const IPPrefix& a) {
  Msg m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE);
  ifaddrmsg h{};
  h.ifa_family = static_cast<uint8_t>(af(a.family));
  h.ifa_prefixlen = static_cast<uint8_t>(a.length);
  h.ifa_index = static_cast<uint32_t>(ifindex);
  // The tunnel's addresses are ours alone: no duplicate detection delay.
  uint32_t flags = a.family == IPFamily::v6 ? IFA_F_NODAD : 0;
  h.ifa_flags = static_cast<uint8_t>(flags);
  if (!m.header(h) || !m.put(IFA_LOCAL, a.bytes.data(), a.byteCount()) ||
      !m.put(IFA_ADDRESS, a.bytes.data(), a.byteCount()) || !m.u32(IFA_FLAGS, flags))
    return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, format("add address %s", a.str()).c_str());
}

Error RtnlSocket::deleteAddress(int ifindex, const IPPrefix& a) {
  Msg m(RTM_DELADDR, NLM_F_REQUEST);
  ifaddrmsg h{};
  h.ifa_family = static_cast<uint8_t>(af(a.family));
  h.ifa_prefixlen = static_cast<uint8_t>(a.length);
  h.ifa_index = static_cast<uint32_t>(ifindex);
  if (!m.header(h) || !m.put(IFA_LOCAL, a.bytes.data(), a.byteCount())) return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, format("delete address %s", a.str()).c_str());
}

namespace {

bool buildRoute(Msg& m, const RouteSpec& r) {
  rtmsg h{};
  h.rtm_family = static_cast<uint8_t>(af(r.family));
  h.rtm_dst_len = static_cast<uint8_t>(r.destination.length);
  h.rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  h.rtm_protocol = RTPROT_STATIC;
  h.rtm_type = r.type == RouteSpec::Type::throwRoute    ? RTN_THROW
               : r.type == RouteSpec::Type::unreachable ? RTN_UNREACHABLE
                                                        : RTN_UNICAST;
  h.rtm_scope = (r.type == RouteSpec::Type::unicast && r.gateway.empty()) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  if (!m.header(h)) return false;
  if (!m.u32(RTA_TABLE, r.table)) return false;
  if (r.destination.length > 0 && !m.put(RTA_DST, r.destination.bytes.data(), r.destination.byteCount())) return false;
  if (r.oif && !m.u32(RTA_OIF, static_cast<uint32_t>(r.oif))) return false;
  if (!r.gateway.empty()) {
    auto gw = parseIPAddress(r.gateway);
    if (!gw || gw->family != r.family || !m.put(RTA_GATEWAY, gw->bytes.data(), gw->byteCount())) return false;
  }
  if (r.metric && !m.u32(RTA_PRIORITY, r.metric)) return false;
  return true;
}

std::string routeText(const RouteSpec& r) {
  std::string s = r.type == RouteSpec::Type::throwRoute    ? "throw "
                  : r.type == RouteSpec::Type::unreachable ? "unreachable "
                                                           : "";
  s += r.destination.str();
  if (!r.gateway.empty()) s += " via " + r.gateway;
  if (r.oif) s += " dev #" + std::to_string(r.oif);
  return s + " table " + std::to_string(r.table);
}

bool buildRule(Msg& m, const RuleSpec& r) {
  fib_rule_hdr h{};
  h.family = static_cast<uint8_t>(af(r.family));
  h.table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  h.action = FR_ACT_TO_TBL;
  h.flags = r.invert ? FIB_RULE_INVERT : 0;
  if (!m.header(h)) return false;
  if (!m.u32(FRA_PRIORITY, r.priority) || !m.u32(FRA_TABLE, r.table)) return false;
  if (r.fwmark && (!m.u32(FRA_FWMARK, r.fwmark) || !m.u32(FRA_FWMASK, r.fwmask ? r.fwmask : 0xFFFFFFFFu))) return false;
  if (r.suppressPrefixLength >= 0 && !m.u32(FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(r.suppressPrefixLength)))
    return false;
  return true;
}

std::string ruleText(const RuleSpec& r) {
  std::string s = std::to_string(r.priority) + ":";
  if (r.invert) s += " not";
  if (r.fwmark) s += format(" fwmark %#x", r.fwmark);
  s += " lookup " + std::to_string(r.table);
  if (r.suppressPrefixLength >= 0) s += " suppress_prefixlength " + std::to_string(r.suppressPrefixLength);
  return s;
}

}  // namespace

Error RtnlSocket::replaceRoute(const RouteSpec& r) {
  Msg m(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE);
  if (!buildRoute(m, r)) return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, ("add route " + routeText(r)).c_str());
}

Error RtnlSocket::deleteRoute(const RouteSpec& r) {
  Msg m(RTM_DELROUTE, NLM_F_REQUEST);
  if (!buildRoute(m, r)) return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, ("delete route " + routeText(r)).c_str());
}

Error RtnlSocket::addRule(const RuleSpec& r) {
  Msg m(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL);
  if (!buildRule(m, r)) return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, ("add rule " + ruleText(r)).c_str());
}

Error RtnlSocket::deleteRule(const RuleSpec& r) {
  Msg m(RTM_DELRULE, NLM_F_REQUEST);
  if (!buildRule(m, r)) return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, ("delete rule " + ruleText(r)).c_str());
}

Error RtnlSocket::setLinkUp(int ifindex, bool up) {
  Msg m(RTM_NEWLINK, NLM_F_REQUEST);
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  h.ifi_index = ifindex;
  h.ifi_flags = up ? IFF_UP : 0;
  h.ifi_change = IFF_UP;
  if (!m.header(h)) return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, up ? "set link up" : "set link down");
}

Error RtnlSocket::setLinkMTU(int ifindex, int mtu) {
  Msg m(RTM_NEWLINK, NLM_F_REQUEST);
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  h.ifi_index = ifindex;
  if (!m.header(h) || !m.u32(IFLA_MTU, static_cast<uint32_t>(mtu))) return buildError();
  return transact(m.hdr(), m.hdr()->nlmsg_len, format("set MTU %d", mtu).c_str());
}

Result<std::string> RtnlSocket::dump(int type, int family) {
  Msg m(type, NLM_F_REQUEST | NLM_F_DUMP);
  rtgenmsg h{};
  h.rtgen_family = static_cast<uint8_t>(family);
  // Route and rule dumps take the larger header; its first byte is the family.
  rtmsg rh{};
  rh.rtm_family = static_cast<uint8_t>(family);
  bool ok = (type == RTM_GETROUTE || type == RTM_GETRULE) ? m.header(rh) : m.header(h);
  if (!ok) return fail(buildError());
  nlmsghdr* hdr = m.hdr();
  hdr->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, hdr, hdr->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(errorf("netlink dump: %w", systemError(errno)));
  std::string out;
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("netlink dump: %w", systemError(errno)));
    }
    int rem = static_cast<int>(n);
    bool done = false;
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); nlmsg_ok(r, rem); r = nlmsg_next(r, &rem)) {
      if (r->nlmsg_seq != hdr->nlmsg_seq) continue;
      if (r->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (r->nlmsg_type == NLMSG_ERROR) {
        int code = r->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -static_cast<const nlmsgerr*>(NLMSG_DATA(r))->error
                                                                  : EPROTO;
        if (code) return fail(errorf("netlink dump: %w", systemError(code)));
        continue;
      }
      appendMessage(out, r);
    }
    if (done) return out;
  }
}

Result<std::string> RtnlSocket::dumpLinks() { return dump(RTM_GETLINK, AF_UNSPEC); }
Result<std::string> RtnlSocket::dumpAddresses() { return dump(RTM_GETADDR, AF_UNSPEC); }
Result<std::string> RtnlSocket::dumpRoutes() { return dump(RTM_GETROUTE, AF_UNSPEC); }
Result<std::string> RtnlSocket::dumpRules() { return dump(RTM_GETRULE, AF_UNSPEC); }

Result<std::string> RtnlSocket::receiveAvailable() {
  std::string out;
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
      return fail(errorf("netlink receive: %w", systemError(errno)));
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
    out.resize(NLMSG_ALIGN(out.size()), '\0');
  }
}

}  // namespace lumarin::platform::linuxos
