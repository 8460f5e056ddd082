#include "platform/linux/tunnel_routing.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <netlink/attr.h>
#include <netlink/msg.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "platform/linux/netlink_state.h"

namespace lumarin::platform::linuxos {

namespace {

bool sameRouteKey(const RouteSpec& a, const RouteSpec& b) {
  return a.family == b.family && a.table == b.table && a.destination == b.destination && a.metric == b.metric;
}

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool notThere(const Error& e) {
  return isErrno(e, ESRCH) || isErrno(e, ENOENT) || isErrno(e, EADDRNOTAVAIL) || isErrno(e, ENODEV);
}

// The rules of a dump whose table is `table`.
std::vector<RuleSpec> rulesOfTable(std::string_view dump, uint32_t table) {
  std::vector<RuleSpec> out;
  std::string copy(dump);
  int rem = static_cast<int>(copy.size());
  for (auto* h = reinterpret_cast<nlmsghdr*>(copy.data()); nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
    if (h->nlmsg_type != RTM_NEWRULE) continue;
    nlattr* tb[FRA_MAX + 1] = {};
    if (nlmsg_parse(h, sizeof(fib_rule_hdr), tb, FRA_MAX, nullptr) < 0) continue;
    auto* hdr = static_cast<const fib_rule_hdr*>(nlmsg_data(h));
    auto u32 = [&](int a, uint32_t d) { return tb[a] && nla_len(tb[a]) >= 4 ? nla_get_u32(tb[a]) : d; };
    RuleSpec r;
    r.family = hdr->family == AF_INET6 ? IPFamily::v6 : IPFamily::v4;
    r.table = u32(FRA_TABLE, hdr->table);
    r.priority = u32(FRA_PRIORITY, 0);
    if (r.table == table && (hdr->family == AF_INET || hdr->family == AF_INET6)) out.push_back(r);
  }
  return out;
}

}  // namespace

namespace {

std::vector<RuleSpec> routingRules(const RoutingOptions& o, IPFamily family) {
  RuleSpec local{family, o.rulePriority, kMainTable, 0, 0, false, 0};
  RuleSpec tunnel{family, o.rulePriority + 1, o.table, o.fwmark, o.fwmark, true, -1};
  return {local, tunnel};
}

}  // namespace

std::vector<RuleSpec> TunnelRouting::rulesFor(IPFamily family) const { return routingRules(opts_, family); }

Error removeTunnelRouting(RtnlSocket& rtnl, const RoutingOptions& opts) {
  auto rules = rtnl.dumpRules();
  if (!rules) return rules.error();
  for (const auto& r : rulesOfTable(*rules, opts.table))
    if (Error e = rtnl.deleteRule(r); e && !notThere(e)) return e;
  // The suppress rule points at the main table; it is known by its priority.
  for (IPFamily f : {IPFamily::v4, IPFamily::v6}) {
    RuleSpec local = routingRules(opts, f).front();
    while (!rtnl.deleteRule(local)) {
    }
  }
  auto routes = rtnl.dumpRoutes();
  if (!routes) return routes.error();
  NetlinkState st;
  st.ingest(*routes);
  for (const auto& r : st.routes()) {
    if (r.table != opts.table) continue;
    // The route as the kernel holds it: a delete names its type, device and
    // gateway (they decide its scope), or it matches nothing.
    RouteSpec spec{r.family, r.table, r.destination};
    spec.metric = r.metric;
    spec.oif = r.oif;
    spec.gateway = r.gateway;
    if (r.type == RTN_THROW) spec.type = RouteSpec::Type::throwRoute;
    if (r.type == RTN_UNREACHABLE) spec.type = RouteSpec::Type::unreachable;
    if (Error e = rtnl.deleteRoute(spec); e && !notThere(e)) return e;
  }
  return {};
}

Error TunnelRouting::apply(const SettingsPlan& plan) {
  // A process that died left its rules and routes (the fail-closed ones
  // among them); they go right before this apply puts its own in place.
  if (!leftoversChecked_ && applied_.rules.empty() && applied_.routes.empty()) {
    if (Error e = removeTunnelRouting(rtnl_, opts_)) return errorf("removing a previous tunnel's routes: %w", e);
    leftoversChecked_ = true;
  }

  // Excluded routes leave through the physical default route of their family.
  NetlinkState now;
  auto links = rtnl_.dumpLinks();
  auto routes = rtnl_.dumpRoutes();
  if (!links) return links.error();
  if (!routes) return routes.error();
  now.ingest(*links);
  now.ingest(*routes);

  std::vector<RouteSpec> wantRoutes;
  for (const auto& p : plan.includedRoutes) {
    RouteSpec r{p.family, opts_.table, p};
    r.oif = tun_;
    wantRoutes.push_back(r);
    if (opts_.failClosed) {
      RouteSpec closed{p.family, opts_.table, p};
      closed.type = RouteSpec::Type::unreachable;
      closed.metric = kFailClosedMetric;
      wantRoutes.push_back(closed);
    }
  }
  for (const auto& p : plan.excludedRoutes) {
    RouteSpec r{p.family, opts_.table, p};
    if (auto phys = now.defaultRoute(p.family, {tun_})) {
      r.oif = phys->oif;
      r.gateway = phys->gateway;
    } else {
      r.type = RouteSpec::Type::throwRoute;  // back to the main table, whatever it holds then
    }
    wantRoutes.push_back(r);
  }
  std::vector<RuleSpec> wantRules;
  for (IPFamily f : {IPFamily::v4, IPFamily::v6})
    if (std::any_of(plan.includedRoutes.begin(), plan.includedRoutes.end(), [&](auto& p) { return p.family == f; }))
      for (const auto& r : rulesFor(f)) wantRules.push_back(r);

  if (plan.mtu && applied_.mtu != plan.mtu) {
    if (Error e = rtnl_.setLinkMTU(tun_, *plan.mtu)) return e;
    applied_.mtu = plan.mtu;
  }
  for (const auto& a : plan.addresses) {
    if (contains(applied_.addresses, a)) continue;
    if (Error e = rtnl_.addAddress(tun_, a)) return e;
    applied_.addresses.push_back(a);
  }
  for (const auto& r : wantRoutes) {
    auto it = std::find_if(applied_.routes.begin(), applied_.routes.end(), [&](auto& x) { return sameRouteKey(x, r); });
    if (it != applied_.routes.end() && *it == r) continue;
    if (it != applied_.routes.end() && it->type != r.type) {
      // A throw route does not replace a unicast one of the same key.
      if (Error e = rtnl_.deleteRoute(*it); e && !notThere(e)) return e;
      applied_.routes.erase(it);
      it = applied_.routes.end();
    }
    if (Error e = rtnl_.replaceRoute(r)) return e;
    if (it != applied_.routes.end()) {
      *it = r;
    } else {
      applied_.routes.push_back(r);
    }
  }
  for (const auto& r : wantRules) {
    if (contains(applied_.rules, r)) continue;
    if (Error e = rtnl_.addRule(r); e && !isErrno(e, EEXIST)) return e;
    applied_.rules.push_back(r);
  }

  // Then what the new settings no longer hold.
  Error first;
  std::erase_if(applied_.rules, [&](const RuleSpec& r) {
    if (contains(wantRules, r)) return false;
    Error e = rtnl_.deleteRule(r);
    if (e && !notThere(e) && !first) first = e;
    return !e || notThere(e);
  });
  std::erase_if(applied_.routes, [&](const RouteSpec& r) {
    if (std::any_of(wantRoutes.begin(), wantRoutes.end(), [&](auto& w) { return sameRouteKey(w, r); })) return false;
    Error e = rtnl_.deleteRoute(r);
    if (e && !notThere(e) && !first) first = e;
    return !e || notThere(e);
  });
  std::erase_if(applied_.addresses, [&](const IPPrefix& a) {
    if (contains(plan.addresses, a)) return false;
    Error e = rtnl_.deleteAddress(tun_, a);
    if (e && !notThere(e) && !first) first = e;
    return !e || notThere(e);
  });
  return first;
}

Error TunnelRouting::clear() {
  Error first;
  auto note = [&](Error e) {
    if (e && !notThere(e) && !first) first = e;
  };
  // Rules first: from then on nothing is routed into the tunnel's table.
  for (auto it = applied_.rules.rbegin(); it != applied_.rules.rend(); ++it) note(rtnl_.deleteRule(*it));
  for (const auto& r : applied_.routes) note(rtnl_.deleteRoute(r));
  for (const auto& a : applied_.addresses) note(rtnl_.deleteAddress(tun_, a));
  applied_ = Applied{};
  return first;
}

}  // namespace lumarin::platform::linuxos
