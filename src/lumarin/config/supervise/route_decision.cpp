#include "lumarin/config/supervise/route_decision.h"

#include <nlohmann/json.hpp>

#include "lumarin/config/reconnect/nofollow_files.h"
#include "lumarin/config/reconnect/state_dir.h"

namespace lumarin::config {

namespace {

nlohmann::ordered_json choiceJSON(const RouteChoice& c) {
  nlohmann::ordered_json j;
  j["protocol"] = c.protocol;
  j["name"] = c.name;
  j["server"] = c.server;
  j["reason"] = c.reason;
  j["rttMs"] = c.rttMs;
  return j;
}

}  // namespace

std::string routeDecisionJSON(const RouteDecision& d) {
  nlohmann::ordered_json j;
  j["chosen"] = choiceJSON(d.chosen);
  j["alternatives"] = nlohmann::ordered_json::array();
  for (const RouteChoice& a : d.alternatives) j["alternatives"].push_back(choiceJSON(a));
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error SetLastRouteDecision(const RouteDecision& d) {
  if (d.chosen.protocol.empty()) return {};
  return writeStateFileNoFollow(stateFilePath(kRouteDecisionFileName), routeDecisionJSON(d), 0644);
}

std::string ReadLastRouteDecision() {
  auto text = readStateFileNoFollow(stateFilePath(kRouteDecisionFileName), 1 << 20);
  return text ? *text : std::string();
}

void ClearRouteDecision() { (void)removeStateFileNoFollow(stateFilePath(kRouteDecisionFileName)); }

}  // namespace lumarin::config
