// The DNS carve: a routing rule that sends traffic to a target able to
// resolve or forward DNS outside the tunnel loses port 53 and protocol dns,
// or is dropped when nothing else is left of it.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

namespace {

std::optional<uint32_t> portNumber(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return std::nullopt;
  return v;
}

std::string portRange(uint32_t a, uint32_t b) { return a == b ? std::to_string(a) : format("%d-%d", a, b); }

bool isDNSProtocolEntry(const Json& e) {
  if (!e.is_string()) return false;
  std::string p = lowerASCII(e.get_ref<const std::string&>());
  // Prefixes of "dns" match it as well in the core's sniffing rules.
  return p == "dns" || p.empty() || p == "d" || p == "dn";
}

}  // namespace

XrayCarve xrayPortSpecCarve53(const Json& port, std::string& out) {
  if (port.is_number()) {
    double d = port.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d > 4294967295.0) return XrayCarve::Keep;
    return d == 53 ? XrayCarve::Drop : XrayCarve::Keep;
  }
  if (!port.is_string()) return XrayCarve::Keep;
  std::string_view spec = port.get_ref<const std::string&>();
  std::vector<std::string> kept;
  bool covered = false, unknown = false;
  size_t start = 0;
  for (;;) {
    size_t comma = spec.find(',', start);
    std::string_view entry =
        trimSpace(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (entry.substr(0, 4) == "env:") {
      unknown = true;
      kept.emplace_back(entry);
    } else if (size_t dash = entry.find('-'); dash != std::string_view::npos) {
      auto a = portNumber(trimSpace(entry.substr(0, dash)));
      auto b = portNumber(trimSpace(entry.substr(dash + 1)));
      if (!a || !b || *a > *b) return XrayCarve::Keep;
      if (*a <= 53 && 53 <= *b) {
        covered = true;
        if (*a < 53) kept.push_back(portRange(*a, 52));
        if (*b > 53) kept.push_back(portRange(54, *b));
      } else {
        kept.emplace_back(entry);
      }
    } else {
      auto n = portNumber(entry);
      if (!n) return XrayCarve::Keep;
      if (*n == 53)
        covered = true;
      else
        kept.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (unknown) return XrayCarve::Drop;
  if (!covered) return XrayCarve::Keep;
  if (kept.empty()) return XrayCarve::Drop;
  out = joinNames(kept, ",");
  return XrayCarve::Narrowed;
}

XrayCarve xrayCarveDNSRule(Json& rule) {
  if (const Json* network = member(rule, "network"); !isNullish(network)) {
    auto list = xrayStringListOf(network);
    if (!list) return XrayCarve::Keep;
    if (!list->empty()) {
      bool carries = false;
      for (const auto& n : *list) {
        std::string l = lowerASCII(n);
        carries = carries || l == "tcp" || l == "udp";
      }
      if (!carries) return XrayCarve::Keep;
    }
  }
  if (Json* protocol = member(rule, "protocol"); !isNullish(protocol)) {
    if (!protocol->is_array()) return XrayCarve::Keep;
    Json rest = Json::array();
    for (const auto& e : *protocol)
      if (!isDNSProtocolEntry(e)) rest.push_back(e);
    if (rest.size() == protocol->size()) return XrayCarve::Keep;
    if (rest.empty()) return XrayCarve::Drop;
    *protocol = std::move(rest);
    return XrayCarve::Narrowed;
  }
  Json* port = member(rule, "port");
  if (isNullish(port)) {
    rule["port"] = "0-52,54-65535";
    return XrayCarve::Narrowed;
  }
  std::string carved;
  XrayCarve c = xrayPortSpecCarve53(*port, carved);
  if (c == XrayCarve::Narrowed) *port = carved;
  return c;
}

void xrayCarveDNSRoutes(Json& doc, const XrayDNSTargetTest& target, std::string_view guardSuffix, XrayNotes& notes) {
  Json* rules = xrayRules(doc);
  if (rules == nullptr) return;
  size_t dropped = 0, narrowed = 0;
  std::vector<std::string> targets;
  Json kept = Json::array();
  for (auto& r : *rules) {
    std::string what = r.is_object() ? target(r) : std::string();
    if (what.empty()) {
      kept.push_back(std::move(r));
      continue;
    }
    Json copy = r;
    XrayCarve c = xrayCarveDNSRule(copy);
    if (c == XrayCarve::Keep) {
      kept.push_back(std::move(r));
      continue;
    }
    if (c == XrayCarve::Drop)
      ++dropped;
    else {
      ++narrowed;
      kept.push_back(std::move(copy));
    }
    if (std::find(targets.begin(), targets.end(), what) == targets.end()) targets.push_back(what);
  }
  // Untouched rules were moved into kept as they are.
  *rules = std::move(kept);
  if (!dropped && !narrowed) return;
  notes.push_back(
      format("DNS guard%s: dropped %d and narrowed %d routing rule(s) that could send DNS (port 53 / "
             "protocol dns) outside the tunnel to %s — DNS follows the next rule or the default route "
             "now; everything else such a rule matched still goes where it was sent",
             guardSuffix, dropped, narrowed, joinNames(targets)));
}

}  // namespace lumarin::config
