// The route decision record: the route the running core carries traffic on,
// as the app shows it and reports carry it. One JSON state file
// ("zelqa-route" in the state directory), replaced atomically, never
// followed through a link.
//
//   {"chosen":{"protocol":"amneziawg/1.5","name":"awg","server":"198.51.100.7:51820",
//              "reason":"single peer, junk, padding","rttMs":0},"alternatives":[]}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumarin::config {

struct RouteChoice {
  std::string protocol;
  std::string name;
  std::string server;  // host:port
  std::string reason;
  uint16_t rttMs = 0;
};

struct RouteDecision {
  RouteChoice chosen;
  std::vector<RouteChoice> alternatives;
};

inline constexpr const char* kRouteDecisionFileName = "zelqa-route";

// The record as JSON, keys in their declared order.
std::string routeDecisionJSON(const RouteDecision& d);

// Writes the record (mode 0644); nothing is written when the chosen protocol
// is empty. Errors are returned for the caller to ignore.
Error SetLastRouteDecision(const RouteDecision& d);
// The file's text (at most 1 MiB), empty when there is none.
std::string ReadLastRouteDecision();
void ClearRouteDecision();

}  // namespace lumarin::config
