// Programs a tunnel's checked settings into the kernel and takes them out
// again: the device's addresses and MTU, the tunnel's routes in a routing
// table of its own, and the policy rules that send traffic there.
//
//   prio P:    from all lookup main suppress_prefixlength 0
//   prio P+1:  not from all fwmark M lookup T
//   table T:   each included route   dev <tun>
//              each excluded route   via <physical gateway> dev <physical>   (throw without one)
//
// Unmarked traffic meets the main table's specific routes first (the local
// networks stay reachable), then the tunnel's table. The process's own
// sockets carry the mark M (base/direct.h) and never see table T, so they
// cannot loop back into the tunnel. Both rules exist per family that has
// included routes.
//
// Fail closed (failClosed, set when the profile sends all networks into the
// tunnel): behind every included route the table also holds an unreachable
// route for the same destination at the lowest priority. It names no
// device, so when the process dies without its stop path (the kernel then
// removes the device and its routes) the rules and these routes stay, and
// traffic meant for the tunnel fails at once instead of leaving around it.
// Only clear() (a clean stop) removes them.
//
// What was applied is recorded; a new apply adds what is new before it
// removes what is gone (no moment without the tunnel's routes), and clear()
// removes all of it. The first apply also removes, right before it adds its
// own, the rules and routes of table T that a process which did not stop
// cleanly left behind; removeTunnelRouting does the same for a tool when no
// tunnel runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/linux/rtnl.h"
#include "platform/network_settings.h"

namespace lumarin::platform::linuxos {

struct RoutingOptions {
  uint32_t table = 0x6c75;
  uint32_t fwmark = 0x6c75;
  uint32_t rulePriority = 5200;  // and the next one
  bool failClosed = false;
};

// The metric of the fail-closed routes: behind every other route.
inline constexpr uint32_t kFailClosedMetric = 0xFFFFFFFFu;

// Removes every rule and route of the tunnel's table (and its suppress
// rules); what is already gone is no error.
Error removeTunnelRouting(RtnlSocket& rtnl, const RoutingOptions& opts);

class TunnelRouting {
 public:
  TunnelRouting(RtnlSocket& rtnl, int tunIndex, RoutingOptions opts) : rtnl_(rtnl), tun_(tunIndex), opts_(opts) {}

  Error apply(const SettingsPlan& plan);
  // Removes everything this object applied; tries every removal and
  // returns the first failure.
  Error clear();

  struct Applied {
    std::vector<IPPrefix> addresses;
    std::vector<RouteSpec> routes;
    std::vector<RuleSpec> rules;
    std::optional<int> mtu;
  };
  const Applied& applied() const { return applied_; }

  // The rules for a family, in priority order.
  std::vector<RuleSpec> rulesFor(IPFamily family) const;

 private:
  RtnlSocket& rtnl_;
  int tun_;
  RoutingOptions opts_;
  Applied applied_;
  bool leftoversChecked_ = false;
};

}  // namespace lumarin::platform::linuxos
