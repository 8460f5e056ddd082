#include "lumarin/config/xray/first_hop.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/net.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/key_fold.h"

namespace lumarin::config {

using configyaml::ConfigNode;

namespace {

constexpr int kMaxChainSteps = 64;

// The server entry of an outbound: the first of settings.vnext or
// settings.servers, or settings itself when it names an address (the flat
// form of single-server protocols).
const Json* serverOf(const Json& ob) {
  const Json* settings = member(ob, "settings");
  if (settings == nullptr || !settings->is_object()) return nullptr;
  for (const char* list : {"vnext", "servers"}) {
    const Json* l = member(*settings, list);
    if (l != nullptr && l->is_array() && !l->empty() && (*l)[0].is_object() &&
        !textOf(member((*l)[0], "address")).empty())
      return &(*l)[0];
  }
  if (!textOf(member(*settings, "address")).empty()) return settings;
  return nullptr;
}

std::string chainTag(const Json& ob) {
  const Json* ss = member(ob, "streamSettings");
  const Json* sockopt = ss ? member(*ss, "sockopt") : nullptr;
  std::string tag = sockopt ? textOf(member(*sockopt, "dialerProxy")) : std::string();
  if (!tag.empty()) return tag;
  const Json* proxy = member(ob, "proxySettings");
  return proxy ? textOf(member(*proxy, "tag")) : std::string();
}

std::string hostPortOf(const Json& server) {
  std::string host = textOf(member(server, "address"));
  const Json* port = member(server, "port");
  std::string p;
  if (isWholeNumber(port)) {
    double d = port->get<double>();
    if (d >= 0 && d <= 65535) p = std::to_string(static_cast<int>(d));
  } else if (port != nullptr && port->is_string()) {
    p = port->get<std::string>();
  }
  if (host.empty() || p.empty()) return {};
  return joinHostPort(host, p);
}

}  // namespace

std::string xrayFirstHop(const Json& doc) {
  const Json* outbounds = member(doc, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) return {};
  const Json* cur = &(*outbounds)[0];
  if (serverOf(*cur) == nullptr && chainTag(*cur).empty()) {
    cur = nullptr;
    for (const auto& ob : *outbounds)
      if (serverOf(ob) != nullptr) {
        cur = &ob;
        break;
      }
    if (cur == nullptr) return {};
  }
  std::set<std::string> seen;
  if (std::string t = textOf(member(*cur, "tag")); !t.empty()) seen.insert(t);
  for (int step = 0; step < kMaxChainSteps; ++step) {
    std::string next = chainTag(*cur);
    if (next.empty() || !seen.insert(next).second) break;
    const Json* found = nullptr;
    for (const auto& ob : *outbounds)
      if (textOf(member(ob, "tag")) == next) {
        found = &ob;
        break;
      }
    if (found == nullptr) break;
    cur = found;
  }
  const Json* server = serverOf(*cur);
  return server ? hostPortOf(*server) : std::string();
}

std::vector<std::string> xrayRequiredTags(const Json& doc, const XrayLegSiblings& siblings) {
  std::set<std::string> tags;
  if (const ConfigNode::List* l = siblings.requiredLegs.list()) {
    for (const auto& t : *l)
      if (t.str() && !t.str()->empty()) tags.insert(*t.str());
  }
  if (const Json* outbounds = member(doc, "outbounds"); outbounds != nullptr && outbounds->is_array()) {
    for (const auto& ob : *outbounds) {
      std::string tag = textOf(member(ob, "tag"));
      if (!tag.empty() && isTrue(xrayGetFold(ob, "required"))) tags.insert(tag);
    }
  }
  return {tags.begin(), tags.end()};
}

XrayFirstHopReading xrayReadFirstHop(const ConfigNode& transport, const XrayNormalizeOptions& options) {
  XrayFirstHopReading r;
  const ConfigNode* type = transport.find("$type");
  if (type == nullptr || type->str() == nullptr || *type->str() != "xray" || transport.map() == nullptr) return r;
  r.recognised = true;
  ConfigNode::Map entry = *transport.map();
  entry.erase("$type");
  ConfigNode node(std::move(entry));
  XrayNormalized n = xrayPipelineJSON(node, options);
  if (n.err) {
    r.err = errorf("invalid xray config: %w", n.err);
    return r;
  }
  auto doc = decodeJSONValue(n.json);
  if (!doc) {
    r.err = doc.error();
    return r;
  }
  r.firstHop = xrayFirstHop(*doc);
  r.required = xrayRequiredTags(*doc, xrayLegSiblingsFrom(node));
  return r;
}

}  // namespace lumarin::config
