#include "lumarin/config/supervise/uplink_walk.h"

#include <charconv>
#include <cmath>

#include "base/base64.h"
#include "base/net.h"
#include "base/url.h"
#include "configyaml/config_node.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/awg/awg_config.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/config/singbox/sb_config.h"
#include "lumarin/config/xray/comment_json_reader.h"
#include "lumarin/config/xray/config_to_json.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/normalize.h"

namespace lumarin::config {

namespace {

constexpr int kMaxWalkDepth = 40;
constexpr int kMaxPortSearchDepth = 12;

const std::set<std::string> kNeverWalked = {
    "dns",        "routing", "route",        "rules",       "rule_set",         "inbounds",
    "inbound",    "log",     "experimental", "observatory", "burstobservatory", "fakedns",
    "policy",     "stats",   "api",          "metrics",     "reverse",          "ntp",
    "certificate"};
const std::set<std::string> kSkippedProtocols = {"freedom", "blackhole", "block", "dns", "loopback", "direct"};
const std::set<std::string> kSkippedTypes = {"direct", "block", "dns"};

bool neverWalked(const std::string& key) { return kNeverWalked.count(lowerASCII(key)) > 0; }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A port of 1..65535 from a number or a text of one.
std::optional<int> validPort(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    double d = v->get<double>();
    if (d == std::trunc(d) && d >= 1 && d <= 65535) return static_cast<int>(d);
    return std::nullopt;
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    int p = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), p);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && p >= 1 && p <= 65535) return p;
  }
  return std::nullopt;
}

std::optional<int64_t> wholeText(std::string_view s) {
  s = trimSpace(s);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool textSpecReaches53(std::string_view spec) {
  size_t start = 0;
  for (;;) {
    size_t comma = spec.find(',', start);
    std::string_view item = trimSpace(spec.substr(start, comma == std::string_view::npos ? comma : comma - start));
    size_t sep = item.find_first_of("-:", 1);
    if (sep != std::string_view::npos) {
      auto a = wholeText(item.substr(0, sep)), b = wholeText(item.substr(sep + 1));
      if (!a || !b || (*a <= 53 && 53 <= *b)) return true;
    } else {
      auto n = wholeText(item);
      if (!n || *n == 53) return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool isRangeText(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>().find_first_of("-:,") != std::string::npos;
}

bool objectReaches53(const Json& obj, int depth) {
  if (depth > kMaxPortSearchDepth) return false;
  if (obj.is_array()) {
    for (const auto& e : obj)
      if ((e.is_object() || e.is_array()) && objectReaches53(e, depth + 1)) return true;
    return false;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (neverWalked(k)) continue;
    if (k == "server_ports" || k == "ports" || (k == "port" && (it->is_array() || isRangeText(*it)))) {
      if (uplinkPortSpecReaches53(*it)) return true;
      continue;
    }
    if ((it->is_object() || it->is_array()) && objectReaches53(*it, depth + 1)) return true;
  }
  return false;
}

class Walker {
 public:
  Walker(UplinkSet& set, const UplinkConverters& converters) : set_(set), converters_(converters) {}

  void walk(const Json& v, int depth, bool reaches53) {
    if (depth > kMaxWalkDepth) return;
    if (v.is_object()) {
      walkObject(v, depth, reaches53);
    } else if (v.is_array()) {
      for (const auto& e : v) walk(e, depth + 1, reaches53);
    } else if (v.is_string()) {
      std::string_view s = trimSpace(v.get_ref<const std::string&>());
      if (lowerASCII(s.substr(0, 5)) == "ss://") {
        if (auto hp = uplinkShadowsocksLink(s)) set_.add(hp->host, hp->port, reaches53);
      }
    }
  }

 private:
  void walkObject(const Json& obj, int depth, bool reaches53) {
    if (kSkippedProtocols.count(trimmedLower(member(obj, "protocol"))) ||
        kSkippedTypes.count(trimmedLower(member(obj, "type"))))
      return;
    std::string type = textOf(member(obj, "$type"));
    if (auto it = converters_.find(type); it != converters_.end()) {
      const UplinkConverter& conv = it->second;
      if (auto converted = conv.convert(obj)) {
        if (conv.takePeers) {
          if (const Json* peers = member(*converted, "peers")) walk(*peers, depth + 1, reaches53);
        } else {
          walk(*converted, depth + 1, reaches53);
        }
      }
      for (auto m = obj.begin(); m != obj.end(); ++m) {
        if ((m.key() == "config" && m->is_string()) || neverWalked(m.key()) || conv.ownKeys.count(m.key())) continue;
        walk(*m, depth + 1, reaches53);
      }
      return;
    }

    bool reaches = reaches53;
    if (!reaches) {
      if (const Json* p = member(obj, "protocol"); p != nullptr && p->is_string()) {
        reaches = objectReaches53(obj, 0);
      } else if (const Json* sp = member(obj, "server_ports")) {
        reaches = uplinkPortSpecReaches53(*sp);
      }
    }
    recordEndpoints(obj, reaches);
    for (auto m = obj.begin(); m != obj.end(); ++m) {
      if (equalFoldASCII(m.key(), "config") && m->is_string()) {
        std::string_view text = trimSpace(m->get_ref<const std::string&>());
        if (startsWith(text, "{") || startsWith(text, "//") || startsWith(text, "/*")) {
          auto stripped = xrayStripJSONComments(text);
          if (stripped) {
            if (auto inner = decodeJSONValue(*stripped)) walk(*inner, depth + 1, reaches);
          }
          continue;
        }
      }
      if (neverWalked(m.key())) continue;
      walk(*m, depth + 1, reaches);
    }
  }

  static bool equalFoldASCII(const std::string& a, std::string_view b) { return lowerASCII(a) == b; }

  void recordEndpoints(const Json& obj, bool reaches) {
    if (const Json* address = member(obj, "address"); address != nullptr && address->is_string()) {
      const std::string& a = address->get_ref<const std::string&>();
      if (auto port = validPort(member(obj, "port")))
        set_.add(a, port, reaches);
      else
        set_.addHostPort(a, reaches);
    }
    if (const Json* server = member(obj, "server"); server != nullptr && server->is_string()) {
      auto port = validPort(member(obj, "server_port"));
      if (!port) port = validPort(member(obj, "port"));
      set_.add(server->get_ref<const std::string&>(), port, reaches);
    }
    if (const Json* endpoint = member(obj, "endpoint"); endpoint != nullptr && endpoint->is_string())
      set_.addHostPort(endpoint->get_ref<const std::string&>(), reaches);
    if (lowerASCII(textOf(member(obj, "$type"))) == "websocket") {
      if (const Json* url = member(obj, "url"); url != nullptr && url->is_string()) {
        if (auto u = parseUrl(url->get_ref<const std::string&>()); u && !u->hostname().empty()) {
          std::optional<int> port;
          if (std::string p = u->port(); !p.empty()) {
            Json pj = p;
            port = validPort(&pj);
          } else if (u->scheme == "wss" || u->scheme == "https") {
            port = 443;
          } else if (u->scheme == "ws" || u->scheme == "http") {
            port = 80;
          }
          set_.add(u->hostname(), port, reaches);
        }
      }
    }
  }

  UplinkSet& set_;
  const UplinkConverters& converters_;
};

// The `xray` node's core document: its normalized configuration.
std::optional<Json> xrayDocumentOf(const Json& node) {
  std::string json;
  const std::string configValue = textOf(member(node, "config"));
  std::string_view configText = trimSpace(configValue);
  if (!configText.empty()) {
    using configyaml::ConfigNode;
    auto j = xrayConfigToJSON(ConfigNode(ConfigNode::Map{{"config", ConfigNode(std::string(configText))}}));
    if (!j) return std::nullopt;
    json = std::move(*j);
  } else {
    Json inlineDoc = Json::object();
    for (const char* key : kXrayInlineSections)
      if (const Json* v = member(node, key)) inlineDoc[key] = *v;
    auto j = encodeJSON(inlineDoc);
    if (!j) return std::nullopt;
    json = std::move(*j);
  }
  XrayNormalized n = xrayNormalizeJSONWith(json, XrayLegSiblings{});
  if (n.err) return std::nullopt;
  auto doc = decodeJSONValue(n.json);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

bool uplinkPortSpecReaches53(const Json& spec) {
  if (spec.is_number()) return spec.get<double>() == 53;
  if (spec.is_array()) {
    for (const auto& e : spec)
      if ((e.is_number() || e.is_string()) && uplinkPortSpecReaches53(e)) return true;
    return false;
  }
  if (spec.is_string()) return textSpecReaches53(spec.get_ref<const std::string&>());
  return false;
}

std::optional<UplinkHostPort> uplinkShadowsocksLink(std::string_view link) {
  link = trimSpace(link);
  if (auto u = parseUrl(link); u && u->hasUser && !u->host.empty()) {
    UplinkHostPort hp{u->hostname(), std::nullopt};
    Json p = u->port();
    if (auto port = validPort(&p)) hp.port = port;
    return hp;
  }
  std::string_view rest = link.substr(std::min<size_t>(5, link.size()));
  rest = rest.substr(0, rest.find_first_of("#/?"));
  for (auto enc : {base64::Encoding::Std, base64::Encoding::RawStd, base64::Encoding::URL, base64::Encoding::RawURL}) {
    auto decoded = base64::decode(rest, enc);
    if (!decoded) continue;
    std::string_view text = *decoded;
    size_t at = text.rfind('@');
    auto split = splitHostPort(at == std::string_view::npos ? text : text.substr(at + 1));
    if (!split) return std::nullopt;
    UplinkHostPort hp{split->first, std::nullopt};
    Json p = split->second;
    if (auto port = validPort(&p)) hp.port = port;
    return hp;
  }
  return std::nullopt;
}

// An `awg` node's AmneziaWG section (inline, or JSON or YAML text under
// "config") as JSON; its "peers" hold the endpoints.
std::optional<Json> awgDocumentOf(const Json& node) {
  auto text = encodeJSON(node);
  if (!text) return std::nullopt;
  auto cfg = configyaml::ParseConfigYAML(*text);
  if (!cfg) return std::nullopt;
  auto json = awgConfigToJSON(*cfg);
  if (!json) return std::nullopt;
  auto doc = decodeJSONValue(*json);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::set<std::string> awgOwnKeys() {
  std::set<std::string> keys;
  for (std::string_view k : awgInterfaceKeys()) keys.emplace(k);
  return keys;
}

// A `singbox` node's engine document (its config text, or its inline core
// keys), as the transport builds it.
std::optional<Json> singboxDocumentOf(const Json& node) {
  auto text = encodeJSON(node);
  if (!text) return std::nullopt;
  auto cfg = configyaml::ParseConfigYAML(*text);
  if (!cfg) return std::nullopt;
  auto json = sbCoreJSON(*cfg);
  if (!json) return std::nullopt;
  auto doc = decodeJSONValue(*json);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

UplinkConverters defaultUplinkConverters() {
  UplinkConverters c;
  const auto& sbKeys = sbCoreKeys();
  c["singbox"] = UplinkConverter{singboxDocumentOf, std::set<std::string>(sbKeys.begin(), sbKeys.end()), false};
  c["xray"] = UplinkConverter{
      xrayDocumentOf, {"log", "dns", "routing", "policy", "outbounds", "observatory", "burstObservatory"}, false};
  c["awg"] = UplinkConverter{awgDocumentOf, awgOwnKeys(), true};
  return c;
}

void uplinkCollect(const Json& config, UplinkSet& set, const UplinkConverters& converters) {
  Walker(set, converters).walk(config, 0, false);
}

void uplinkCollectBytes(std::string_view text, UplinkSet& set, const UplinkConverters& converters) {
  auto v = decodeJSONValue(text);
  if (v) uplinkCollect(*v, set, converters);
}

std::string UplinkEndpoints(std::string_view configText, const UplinkConverters& converters) {
  UplinkSet set;
  uplinkCollectBytes(configText, set, converters);
  return set.json();
}

}  // namespace lumarin::config
