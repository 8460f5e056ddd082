// The client's own settings, forced on every document: logging that never
// writes files, policy levels with bounded timeouts and buffers, probes that
// only fetch the client's probe URL through the tunnel, the observatory that
// balancers need, and the note about what firstHop describes.
#include <cmath>

#include "base/format.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

namespace {

// The object under key, replacing a value that is not an object.
Json& objectAt(Json& parent, const char* key) {
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

void addLevel(const Json* v, std::vector<std::string>& levels) {
  if (!isWholeNumber(v)) return;
  double d = v->get<double>();
  if (d < 0 || d > 4294967295.0) return;
  levels.push_back(std::to_string(static_cast<uint64_t>(d)));
}

void serverLevels(const Json* servers, std::vector<std::string>& levels) {
  if (servers == nullptr) return;
  auto one = [&](const Json& s) {
    if (!s.is_object()) return;
    addLevel(member(s, "level"), levels);
    if (const Json* users = member(s, "users"); users != nullptr && users->is_array())
      for (const auto& u : *users) addLevel(member(u, "level"), levels);
  };
  if (servers->is_array()) {
    for (const auto& s : *servers) one(s);
  } else {
    one(*servers);
  }
}

}  // namespace

void xrayForceLogging(Json& doc) {
  Json& log = objectAt(doc, "log");
  log["access"] = "none";
  log["dnsLog"] = false;
  log["error"] = "none";
  std::string level = lowerASCII(trimSpace(textOf(member(log, "loglevel"))));
  if (level != "none" && level != "error" && level != "warning") log["loglevel"] = "warning";
}

void xrayNormalizePolicy(Json& doc) {
  std::vector<std::string> referenced{"0"};
  if (const Json* outbounds = xrayOutbounds(doc)) {
    for (const auto& ob : *outbounds) {
      const Json* settings = member(ob, "settings");
      if (settings == nullptr || !settings->is_object()) continue;
      addLevel(member(*settings, "level"), referenced);
      addLevel(member(*settings, "userLevel"), referenced);
      serverLevels(member(*settings, "vnext"), referenced);
      serverLevels(member(*settings, "servers"), referenced);
    }
  }
  Json& levels = objectAt(objectAt(doc, "policy"), "levels");
  for (const auto& l : referenced)
    if (!levels.contains(l)) levels[l] = Json::object();
  static const std::pair<const char*, double> kDefaults[] = {
      {"handshake", 60}, {"connIdle", 300}, {"uplinkOnly", 300}, {"downlinkOnly", 300}, {"bufferSize", 512}};
  for (auto& level : levels) {
    if (!level.is_object()) level = Json::object();
    for (const auto& [key, value] : kDefaults)
      if (isNullish(member(level, key))) level[key] = value;
  }
}

void xrayConstrainProbes(Json& doc, const std::string& probeURL, XrayNotes& notes) {
  if (Json* burst = member(doc, "burstObservatory"); burst != nullptr && burst->is_object()) {
    Json& ping = objectAt(*burst, "pingConfig");
    if (!xrayFoldKeys(ping, "connectivity").empty()) {
      for (const auto& k : xrayFoldKeys(ping, "connectivity")) ping.erase(k);
      notes.push_back(
          "removed burstObservatory.pingConfig.connectivity: that probe is built without the core's "
          "transport, so it would leave the tunnel from the user's real address");
    }
    std::string served = textOf(member(ping, "destination"));
    if (!served.empty() && served != probeURL)
      notes.push_back("replaced burstObservatory.pingConfig.destination (" + servedText(served) + ") with " + probeURL);
    ping["destination"] = probeURL;
    const Json* sampling = member(ping, "sampling");
    double s = sampling != nullptr && sampling->is_number() ? std::trunc(sampling->get<double>()) : 0;
    ping["interval"] = s == 1 ? "180s" : s == 2 ? "135s" : "90s";
    ping["timeout"] = "5s";
  }
  if (Json* obs = member(doc, "observatory"); obs != nullptr && obs->is_object()) {
    std::string served = textOf(member(*obs, "probeURL"));
    if (!served.empty() && served != probeURL)
      notes.push_back("replaced observatory.probeURL (" + servedText(served) + ") with " + probeURL +
                      ": a served config may not choose what this client fetches on a timer");
    (*obs)["probeURL"] = probeURL;
    (*obs)["probeInterval"] = "90s";
  }
}

void xrayEnsureObservatory(Json& doc, const std::string& probeURL, XrayNotes& notes) {
  const Json* routing = member(doc, "routing");
  const Json* balancers = routing ? member(*routing, "balancers") : nullptr;
  if (balancers == nullptr || !balancers->is_array() || balancers->empty()) return;
  if (doc.contains("observatory") || doc.contains("burstObservatory")) return;
  std::vector<std::string> subjects;
  auto add = [&](const Json& s) {
    if (!s.is_string()) return;
    const std::string& t = s.get_ref<const std::string&>();
    if (std::find(subjects.begin(), subjects.end(), t) == subjects.end()) subjects.push_back(t);
  };
  for (const auto& b : *balancers) {
    const Json* sel = member(b, "selector");
    if (sel == nullptr) continue;
    if (sel->is_array()) {
      for (const auto& s : *sel) add(s);
    } else {
      add(*sel);
    }
  }
  if (subjects.empty()) return;
  Json obs = Json::object();
  obs["subjectSelector"] = subjects;
  obs["probeURL"] = probeURL;
  obs["probeInterval"] = "90s";
  obs["enableConcurrency"] = true;
  doc["observatory"] = std::move(obs);
  std::vector<std::string> shown;
  for (const auto& s : subjects) shown.push_back(servedText(s));
  notes.push_back(
      format("added the observatory the %d balancer(s) require (subjects [%s], %s every %s) — Xray "
             "refuses to start a balancer without one",
             balancers->size(), joinNames(shown, " "), probeURL, "90s"));
}

void xrayRoutingNote(const Json& doc, XrayNotes& notes) {
  const Json* routing = member(doc, "routing");
  if (routing == nullptr) return;
  const Json* rules = member(*routing, "rules");
  const Json* balancers = member(*routing, "balancers");
  size_t nr = rules != nullptr && rules->is_array() ? rules->size() : 0;
  size_t nb = balancers != nullptr && balancers->is_array() ? balancers->size() : 0;
  if (nr == 0 && nb == 0) return;
  notes.push_back(
      format("routing has %d rule(s) and %d balancer(s): firstHop and the route line describe "
             "outbounds[0] (Xray's default route), which may not be the outbound a rule/balancer picks",
             nr, nb));
}

}  // namespace lumarin::config
