// The server endpoints a configuration dials ("uplinks"), collected for a
// host that filters DNS traffic and must let the tunnel's own servers
// through, including servers reached on port 53: the IPv4 uplinks, those of
// them reached on port 53, and the host names reached on port 53.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumarin::config {

inline constexpr size_t kMaxUplinks = 64;

class UplinkSet {
 public:
  // A host with an optional port. No port, or port 53, means the entry
  // reaches port 53. Only IPv4 addresses are kept (an IPv4-mapped IPv6
  // address counts as IPv4); the unspecified address and addresses above
  // 223.255.255.255 are left out. A host name is kept only when it reaches
  // port 53 and looks like a DNS name.
  void add(std::string_view host, std::optional<int> port, bool reaches53);
  // "host:port" text; an unsplittable text is a host without a port, and a
  // port outside 1..65535 counts as none.
  void addHostPort(std::string_view hostport, bool reaches53);

  // IPv4 uplinks, those reached on port 53 first, then in address order,
  // at most 64.
  std::vector<std::string> uplinks() const;
  const std::set<std::string>& port53() const { return start_; }
  const std::set<std::string>& names53() const { return names_; }

  // {"uplinks":[...],"port53":[...],"names53":[...]}
  std::string json() const;

 private:
  std::set<std::string> attr_;
  std::set<std::string> start_;
  std::set<std::string> names_;
};

}  // namespace lumarin::config
