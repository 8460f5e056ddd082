// Routing and DNS steps: rules and DNS entries that name geo databases the
// client does not ship, host-selecting rules (the split tunnel's job),
// rules that send DNS to a direct outbound, and rule webhooks.
#include "base/format.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/key_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

namespace {

constexpr std::string_view kGeoPrefixes[] = {"geoip:", "geosite:", "ext:", "ext-domain:", "ext-ip:"};

constexpr const char* kHostKeys[] = {"domain",   "domains",    "ip",         "source",
                                     "sourceIP", "sourcePort", "inboundTag", "user"};

bool isGeoValue(const Json& v) {
  if (xrayIsGeoToken(v)) return true;
  if (v.is_array())
    for (const auto& e : v)
      if (xrayIsGeoToken(e)) return true;
  return false;
}

// A rule or DNS server names a geo list in one of its values.
bool namesGeo(const Json& entry) {
  if (entry.is_object()) {
    for (const auto& v : entry)
      if (isGeoValue(v)) return true;
    return false;
  }
  return isGeoValue(entry);
}

bool selectsHost(const Json& v) {
  if (v.is_array()) return !v.empty();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

bool xrayIsGeoToken(const Json& v) {
  if (!v.is_string()) return false;
  std::string s = lowerASCII(v.get_ref<const std::string&>());
  std::string_view t = s;
  if (!t.empty() && t[0] == '!') t.remove_prefix(1);
  for (std::string_view p : kGeoPrefixes)
    if (t.substr(0, p.size()) == p) return true;
  return false;
}

void xrayStripGeoAssets(Json& doc, XrayNotes& notes) {
  if (Json* rules = xrayRules(doc)) {
    Json kept = Json::array();
    size_t dropped = 0;
    for (auto& r : *rules) {
      if (namesGeo(r))
        ++dropped;
      else
        kept.push_back(std::move(r));
    }
    *rules = std::move(kept);
    if (dropped)
      notes.push_back(
          format("dropped %d routing rule(s) referencing geoip/geosite/ext files (the client does not "
                 "ship the geo databases; such a rule fails the whole config parse)",
                 dropped));
  }
  Json* dns = member(doc, "dns");
  if (dns == nullptr || !dns->is_object()) return;
  if (Json* hosts = member(*dns, "hosts"); hosts != nullptr && hosts->is_object()) {
    size_t dropped = 0;
    for (auto it = hosts->begin(); it != hosts->end();) {
      if (xrayIsGeoToken(Json(it.key()))) {
        it = hosts->erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    if (dropped) {
      notes.push_back(format("dropped %d dns.hosts entr(ies) keyed by geosite/ext lists", dropped));
      if (hosts->empty()) dns->erase("hosts");
    }
  }
  if (Json* servers = member(*dns, "servers"); servers != nullptr && servers->is_array()) {
    Json kept = Json::array();
    size_t dropped = 0;
    for (auto& s : *servers) {
      if (namesGeo(s))
        ++dropped;
      else
        kept.push_back(std::move(s));
    }
    *servers = std::move(kept);
    if (dropped) {
      notes.push_back(format("dropped %d dns server(s) referencing geosite/geoip lists", dropped));
      if (servers->empty() && !dns->contains("hosts")) {
        doc.erase("dns");
        notes.push_back("removed the now-empty dns block (system resolver is used)");
      }
    }
  }
}

void xrayStripHostRouting(Json& doc, XrayNotes& notes) {
  Json* rules = xrayRules(doc);
  if (rules == nullptr) return;
  size_t dropped = 0, balanced = 0;
  for (const auto& r : *rules) {
    if (!r.is_object()) continue;
    bool host = false;
    for (const char* k : kHostKeys)
      if (const Json* v = member(r, k); v != nullptr && selectsHost(*v)) host = true;
    if (!host) continue;
    ++dropped;
    if (!textOf(member(r, "balancerTag")).empty()) ++balanced;
  }
  if (!dropped) return;
  Json kept = Json::array();
  for (auto& r : *rules) {
    if (!r.is_object()) continue;
    bool host = false;
    for (const char* k : kHostKeys)
      if (const Json* v = member(r, k); v != nullptr && selectsHost(*v)) host = true;
    if (!host) kept.push_back(std::move(r));
  }
  *rules = std::move(kept);
  notes.push_back(
      format("dropped %d routing rule(s) that select by host (domain/ip/source): in-tunnel host routing "
             "is the app's split-tunnel job, not the core's — balancers, domainStrategy and "
             "network/port/protocol rules are kept",
             dropped));
  if (balanced)
    notes.push_back(
        format("%d of them selected a balancerTag — that balancer now has no rule pointing at it; select "
               "it with a network/port rule instead",
               balanced));
}

void xrayGuardDNSDirect(Json& doc, XrayNotes& notes) {
  std::vector<std::string> leakTags;
  if (const Json* outbounds = xrayOutbounds(doc)) {
    for (const auto& ob : *outbounds) {
      std::string p = lowerASCII(textOf(member(ob, "protocol")));
      if (p == "dns" || p == "freedom" || p == "direct") leakTags.push_back(textOf(member(ob, "tag")));
    }
  }
  auto target = [&](const Json& rule) -> std::string {
    std::string tag = textOf(member(rule, "outboundTag"));
    if (tag.empty()) return {};
    for (const auto& t : leakTags)
      if (t == tag) return servedText(tag);
    return {};
  };
  xrayCarveDNSRoutes(doc, target, "", notes);
}

void xrayStripRuleWebhooks(Json& doc, XrayNotes& notes) {
  Json* rules = xrayRules(doc);
  if (rules == nullptr) return;
  size_t removed = 0;
  for (auto& r : *rules) {
    if (!r.is_object()) continue;
    for (const std::string& k : xrayFoldKeys(r, "webhook")) {
      r.erase(k);
      ++removed;
    }
  }
  if (removed)
    notes.push_back(
        format("removed %d routing-rule webhook(s): a webhook POSTs every matched connection's destination "
               "to a config-chosen URL or local socket from outside the tunnel",
               removed));
}

}  // namespace lumarin::config
