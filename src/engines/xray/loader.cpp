#include "engines/xray/loader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strconv.h"
#include "base/url.h"
#include "engines/xray/loader_detail.h"

namespace lumarin::xray {

using namespace detail;

std::string OutboundConfig::name() const {
  return tag.empty() ? format("outbounds[%d]", index) : format("outbound %q", tag);
}

PolicyLevel Config::level(uint32_t l) const {
  auto it = policyLevels.find(l);
  return it == policyLevels.end() ? PolicyLevel{} : it->second;
}

const OutboundConfig* Config::outbound(std::string_view tag) const {
  for (const auto& o : outbounds)
    if (o.tag == tag) return &o;
  return nullptr;
}

namespace detail {

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool geoReference(std::string_view text) {
  std::string l = lower(text);
  if (!l.empty() && l[0] == '!') l.erase(0, 1);
  for (const char* p : {"geoip:", "geosite:", "ext:", "ext-domain:", "ext-ip:"})
    if (l.starts_with(p)) return true;
  return false;
}

Result<std::vector<PortRange>> parsePortList(std::string_view text) {
  std::vector<PortRange> out;
  auto bad = [&] { return fail(Error::make(format("%q is not a port or a range of ports", text))); };
  size_t pos = 0;
  std::string s(text);
  while (pos <= s.size()) {
    size_t c = s.find(',', pos);
    if (c == std::string::npos) c = s.size();
    std::string part = s.substr(pos, c - pos);
    pos = c + 1;
    size_t b = part.find_first_not_of(" \t"), e = part.find_last_not_of(" \t");
    if (b == std::string::npos) return bad();
    part = part.substr(b, e - b + 1);
    if (lower(part).starts_with("env:"))
      return fail(Error::make(format("%q: ports from the environment are not read", part)));
    size_t dash = part.find('-', 1);
    std::string lo = dash == std::string::npos ? part : part.substr(0, dash);
    std::string hi = dash == std::string::npos ? part : part.substr(dash + 1);
    auto l = parseUint(lo, 10, 16), h = parseUint(hi, 10, 16);
    if (!l || !h) return bad();
    uint16_t a = static_cast<uint16_t>(*l), z = static_cast<uint16_t>(*h);
    if (a > z) std::swap(a, z);
    out.push_back({a, z});
  }
  return out;
}

Result<Cidr> parseCidr(std::string_view text) {
  std::string s(text);
  int bits = -1;
  if (size_t slash = s.find('/'); slash != std::string::npos) {
    auto b = parseUint(s.substr(slash + 1), 10, 8);
    if (!b) return fail(Error::make(format("%q is not an IP address or CIDR", text)));
    bits = static_cast<int>(*b);
    s.resize(slash);
  }
  Cidr c;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (bits > 32) return fail(Error::make(format("%q: prefix longer than 32", text)));
    c.addr[10] = c.addr[11] = 0xff;
    std::memcpy(c.addr.data() + 12, &v4, 4);
    c.bits = static_cast<uint8_t>(96 + (bits < 0 ? 32 : bits));
  } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (bits > 128) return fail(Error::make(format("%q: prefix longer than 128", text)));
    std::memcpy(c.addr.data(), &v6, 16);
    c.bits = static_cast<uint8_t>(bits < 0 ? 128 : bits);
  } else {
    return fail(Error::make(format("%q is not an IP address or CIDR", text)));
  }
  return c;
}

}  // namespace detail

namespace {

Error loadLog(const Fields& f, LogConfig& out) {
  if (Error e = f.str("access", out.access)) return e;
  if (Error e = f.str("error", out.error)) return e;
  std::string level = out.loglevel;
  if (Error e = f.str("loglevel", level)) return e;
  std::string l = lower(level);
  if (l.empty()) l = "warning";
  static const std::set<std::string> kLevels = {"debug", "info", "warning", "error", "none"};
  if (!kLevels.contains(l)) return valueError(f.at("loglevel"), format("unknown log level %q", level));
  out.loglevel = l;
  return f.boolean("dnsLog", out.dnsLog);
}

Error loadPolicy(const Fields& f, std::map<uint32_t, PolicyLevel>& out) {
  auto levels = f.object("levels");
  if (!levels) return levels.error();
  if (!*levels) return {};
  for (auto it = (*levels)->begin(); it != (*levels)->end(); ++it) {
    std::string p = child(f.at("levels"), it.key());
    auto n = parseUint(it.key(), 10, 32);
    if (!n) return valueError(p, "a level is a whole number 0..4294967295");
    if (it->is_null()) continue;
    if (!it->is_object()) return typeError(p, "an object", *it);
    Fields lf(*it, p);
    PolicyLevel lv;
    for (auto [key, slot] : {std::pair{"handshake", &lv.handshake}, {"connIdle", &lv.connIdle},
                             {"uplinkOnly", &lv.uplinkOnly}, {"downlinkOnly", &lv.downlinkOnly}})
      if (Error e = lf.number(key, 0, UINT32_MAX, *slot)) return e;
    if (Error e = lf.number("bufferSize", -1, 1 << 20, lv.bufferSizeKiB)) return e;
    out[static_cast<uint32_t>(*n)] = lv;
  }
  return {};
}

Error loadRule(const json& v, const std::string& path, size_t index, RuleConfig& r) {
  if (!v.is_object()) return typeError(path, "an object", v);
  Fields f(v, path);
  r.index = index;
  std::string type = "field";
  if (Error e = f.str("type", type)) return e;
  if (!type.empty() && type != "field") return valueError(f.at("type"), format("unknown rule type %q", type));
  if (Error e = f.str("ruleTag", r.ruleTag)) return e;
  if (Error e = f.str("outboundTag", r.outboundTag)) return e;
  if (Error e = f.str("balancerTag", r.balancerTag)) return e;
  if (r.outboundTag.empty() && r.balancerTag.empty()) return valueError(path, "neither outboundTag nor balancerTag is set");
  if (!r.outboundTag.empty()) r.balancerTag.clear();  // the outbound wins, as the rule reads first

  std::vector<std::string> nets;
  if (Error e = f.strList("network", nets, true)) return e;
  for (auto& n : nets) {
    std::string l = lower(n);
    if (l != "tcp" && l != "udp") return valueError(f.at("network"), format("unknown network %q", n));
    if (std::find(r.networks.begin(), r.networks.end(), l) == r.networks.end()) r.networks.push_back(l);
  }

  if (const json* p = f.get("port")) {
    if (p->is_string()) {
      auto ports = parsePortList(p->get<std::string>());
      if (!ports) return valueError(f.at("port"), ports.error().text());
      r.ports = std::move(*ports);
    } else {
      uint16_t port = 0;
      if (Error e = f.port("port", port)) return typeError(f.at("port"), "a port number or a text like \"80,443,1000-2000\"", *p);
      r.ports = {{port, port}};
    }
  }

  std::vector<std::string> protos;
  if (Error e = f.strList("protocol", protos, true)) return e;
  for (auto& p : protos) r.protocols.push_back(lower(p));

  for (const char* key : {"domain", "domains"}) {
    std::vector<std::string> ds;
    if (Error e = f.strList(key, ds, true)) return e;
    for (auto& d : ds) {
      std::string l = lower(d);
      if (geoReference(l)) return valueError(f.at(key), format("%q needs a geo database this build does not ship", d));
      if (l.starts_with("regexp:"))
        return valueError(f.at(key), format("%q: regular-expression domains are not supported by this build", d));
      if (l.starts_with("dotless:"))
        return valueError(f.at(key), format("%q: dotless domains are not supported by this build", d));
      r.domains.push_back(l);
    }
  }
  std::vector<std::string> ips;
  if (Error e = f.strList("ip", ips, true)) return e;
  for (auto& s : ips) {
    if (geoReference(s)) return valueError(f.at("ip"), format("%q needs a geo database this build does not ship", s));
    auto c = parseCidr(s);
    if (!c) return valueError(f.at("ip"), c.error().text());
    r.ips.push_back(*c);
  }
  for (const char* key : {"source", "sourceIP", "sourcePort", "inboundTag", "user", "localIP", "localPort"}) {
    const json* v = f.get(key);
    if (!v) continue;
    if (v->is_string() ? !v->get<std::string>().empty() : (v->is_array() ? !v->empty() : true)) r.inboundOnly = true;
  }
  if (const json* a = f.get("attrs"); a && !(a->is_object() && a->empty())) r.inboundOnly = true;
  return {};
}

Error loadBalancer(const json& v, const std::string& path, size_t index, BalancerConfig& b) {
  if (!v.is_object()) return typeError(path, "an object", v);
  Fields f(v, path);
  b.index = index;
  if (Error e = f.str("tag", b.tag)) return e;
  if (b.tag.empty()) return valueError(f.at("tag"), "a balancer needs a tag");
  if (Error e = f.strList("selector", b.selector)) return e;
  if (b.selector.empty()) return valueError(f.at("selector"), "a balancer needs at least one selector prefix");
  if (Error e = f.str("fallbackTag", b.fallbackTag)) return e;
  auto strat = f.object("strategy");
  if (!strat) return strat.error();
  if (*strat) {
    Fields sf(**strat, f.at("strategy"));
    std::string type;
    if (Error e = sf.str("type", type)) return e;
    std::string l = lower(type);
    if (l.empty()) l = "random";
    if (l != "random" && l != "roundrobin" && l != "leastping" && l != "leastload")
      return valueError(sf.at("type"), format("unknown balancing strategy %q", type));
    b.strategy = l;
    auto settings = sf.object("settings");
    if (!settings) return settings.error();
    if (*settings) {
      Fields st(**settings, sf.at("settings"));
      if (Error e = st.number("expected", 0, 1 << 16, b.expected)) return e;
      if (Error e = st.duration("maxRTT", b.maxRTT)) return e;
      if (const json* t = st.get("tolerance")) {
        if (!t->is_number() || t->get<double>() < 0 || t->get<double>() > 1)
          return valueError(st.at("tolerance"), "want a fraction 0..1");
        b.tolerance = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t->get<double>()));
      }
    }
  }
  return {};
}

Error loadRouting(const Fields& f, RoutingConfig& out) {
  std::string ds = out.domainStrategy;
  if (Error e = f.str("domainStrategy", ds)) return e;
  std::string l = lower(ds);
  if (l.empty() || l == "asis") out.domainStrategy = "AsIs";
  else if (l == "ipifnonmatch") out.domainStrategy = "IPIfNonMatch";
  else if (l == "ipondemand") out.domainStrategy = "IPOnDemand";
  else return valueError(f.at("domainStrategy"), format("unknown domain strategy %q", ds));

  auto bals = f.array("balancers");
  if (!bals) return bals.error();
  std::map<std::string, size_t> balTags;
  if (*bals) {
    for (size_t i = 0; i < (*bals)->size(); ++i) {
      BalancerConfig b;
      if (Error e = loadBalancer((**bals)[i], element(f.at("balancers"), i), i, b)) return e;
      if (auto [it, fresh] = balTags.emplace(b.tag, i); !fresh)
        return valueError(element(f.at("balancers"), i) + ".tag",
                          format("%q is used by routing.balancers[%d] too", b.tag, it->second));
      out.balancers.push_back(std::move(b));
    }
  }
  auto rules = f.array("rules");
  if (!rules) return rules.error();
  if (*rules) {
    for (size_t i = 0; i < (*rules)->size(); ++i) {
      RuleConfig r;
      std::string p = element(f.at("rules"), i);
      if (Error e = loadRule((**rules)[i], p, i, r)) return e;
      if (!r.balancerTag.empty() && !balTags.contains(r.balancerTag))
        return valueError(p + ".balancerTag", format("no balancer tagged %q", r.balancerTag));
      out.rules.push_back(std::move(r));
    }
  }
  return {};
}

Error loadProbeURL(const Fields& f, const char* key, std::string& out) {
  std::string u = out;
  if (Error e = f.str(key, u)) return e;
  auto url = parseUrl(u);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->hostname().empty())
    return valueError(f.at(key), format("%q is not an http or https URL", u));
  out = u;
  return {};
}

Error loadObservatory(const Fields& f, ObservatoryConfig& o) {
  if (Error e = f.strList("subjectSelector", o.subjectSelector)) return e;
  if (Error e = loadProbeURL(f, "probeURL", o.probeURL)) return e;
  if (Error e = f.duration("probeInterval", o.probeInterval)) return e;
  if (o.probeInterval < std::chrono::seconds(1)) return valueError(f.at("probeInterval"), "shorter than 1s");
  return f.boolean("enableConcurrency", o.enableConcurrency);
}

Error loadBurstObservatory(const Fields& f, BurstObservatoryConfig& o) {
  if (Error e = f.strList("subjectSelector", o.subjectSelector)) return e;
  auto ping = f.object("pingConfig");
  if (!ping) return ping.error();
  if (!*ping) return {};
  Fields pf(**ping, f.at("pingConfig"));
  if (Error e = loadProbeURL(pf, "destination", o.destination)) return e;
  if (Error e = pf.str("connectivity", o.connectivity)) return e;
  if (Error e = pf.duration("interval", o.interval)) return e;
  if (o.interval < std::chrono::seconds(1)) return valueError(pf.at("interval"), "shorter than 1s");
  if (Error e = pf.number("sampling", 0, 1000, o.sampling)) return e;
  if (o.sampling == 0) o.sampling = 10;
  if (Error e = pf.duration("timeout", o.timeout)) return e;
  if (o.timeout <= Duration::zero()) o.timeout = std::chrono::seconds(5);
  return {};
}

Error loadDns(const Fields& f, DnsConfig& d) {
  std::string qs = d.queryStrategy;
  if (Error e = f.str("queryStrategy", qs)) return e;
  std::string l = lower(qs);
  if (l.empty() || l == "useip") d.queryStrategy = "UseIP";
  else if (l == "useipv4") d.queryStrategy = "UseIPv4";
  else if (l == "useipv6") d.queryStrategy = "UseIPv6";
  else return valueError(f.at("queryStrategy"), format("unknown query strategy %q", qs));

  auto servers = f.array("servers");
  if (!servers) return servers.error();
  if (*servers) {
    for (size_t i = 0; i < (*servers)->size(); ++i) {
      const json& s = (**servers)[i];
      std::string p = element(f.at("servers"), i);
      DnsServerConfig sc;
      if (s.is_string()) {
        sc.address = s.get<std::string>();
      } else if (s.is_object()) {
        Fields sf(s, p);
        if (Error e = sf.str("address", sc.address)) return e;
        if (Error e = sf.port("port", sc.port)) return e;
        if (Error e = sf.strList("domains", sc.domains)) return e;
      } else {
        return typeError(p, "a string or an object", s);
      }
      d.servers.push_back(std::move(sc));
    }
  }
  auto hosts = f.object("hosts");
  if (!hosts) return hosts.error();
  if (*hosts) {
    for (auto it = (*hosts)->begin(); it != (*hosts)->end(); ++it) {
      std::string p = child(f.at("hosts"), it.key());
      std::vector<std::string> vals;
      if (it->is_string()) {
        vals.push_back(it->get<std::string>());
      } else if (it->is_array()) {
        for (size_t i = 0; i < it->size(); ++i) {
          if (!(*it)[i].is_string()) return typeError(element(p, i), "a string", (*it)[i]);
          vals.push_back((*it)[i].get<std::string>());
        }
      } else if (!it->is_null()) {
        return typeError(p, "a string or a list of strings", *it);
      }
      if (!vals.empty()) d.hosts[lower(it.key())] = std::move(vals);
    }
  }
  return {};
}

// A chain that returns to an outbound it passed is refused; a hop that is not
// in the document may be a handler the client adds, and is checked at start.
Error checkChains(const Config& c) {
  std::map<std::string, const OutboundConfig*> byTag;
  for (const auto& o : c.outbounds)
    if (!o.tag.empty()) byTag[o.tag] = &o;
  for (const auto& o : c.outbounds) {
    std::vector<std::string> seen = {o.tag};
    const OutboundConfig* cur = &o;
    while (!cur->viaTag().empty()) {
      const std::string& via = cur->viaTag();
      if (std::find(seen.begin(), seen.end(), via) != seen.end()) {
        std::string chain;
        for (const auto& s : seen) chain += s + " -> ";
        return valueError(format("outbounds[%d]", o.index), format("the chain %s%s is circular", chain, via));
      }
      seen.push_back(via);
      auto it = byTag.find(via);
      if (it == byTag.end()) break;
      cur = it->second;
    }
  }
  return {};
}

}  // namespace

bool knownProtocol(std::string_view name) {
  static const std::set<std::string, std::less<>> kKnown = {
      "freedom", "blackhole", "dns", "shadowsocks", "vless", "vmess", "trojan", "socks", "http",
      "hysteria", "wireguard", "loopback", "awg"};
  return kKnown.contains(name);
}

Result<Config> loadConfig(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string why = e.what();
    if (size_t b = why.find("] "); b != std::string::npos) why = why.substr(b + 2);
    return fail(errorf("invalid JSON: %s", why));
  }
  if (!doc.is_object()) return fail(typeError("the document", "an object", doc));
  Fields top(doc, "");
  Config c;

  struct Section {
    const char* key;
    std::function<Error(const Fields&)> load;
  };
  const Section sections[] = {
      {"log", [&](const Fields& f) { return loadLog(f, c.log); }},
      {"policy", [&](const Fields& f) { return loadPolicy(f, c.policyLevels); }},
      {"routing", [&](const Fields& f) { return loadRouting(f, c.routing); }},
      {"observatory",
       [&](const Fields& f) {
         c.observatory.emplace();
         return loadObservatory(f, *c.observatory);
       }},
      {"burstObservatory",
       [&](const Fields& f) {
         c.burstObservatory.emplace();
         return loadBurstObservatory(f, *c.burstObservatory);
       }},
      {"dns", [&](const Fields& f) { return loadDns(f, c.dns); }},
  };
  for (const auto& s : sections) {
    auto obj = top.object(s.key);
    if (!obj) return fail(obj.error());
    if (*obj)
      if (Error e = s.load(Fields(**obj, s.key))) return fail(e);
  }

  auto outs = top.array("outbounds");
  if (!outs) return fail(outs.error());
  std::map<std::string, size_t> tags;
  if (*outs) {
    for (size_t i = 0; i < (*outs)->size(); ++i) {
      OutboundConfig o;
      std::string p = element("outbounds", i);
      if (Error e = loadOutbound((**outs)[i], p, i, o)) return fail(e);
      if (!o.tag.empty()) {
        if (auto [it, fresh] = tags.emplace(o.tag, i); !fresh)
          return fail(valueError(p + ".tag", format("%q is used by outbounds[%d] too", o.tag, it->second)));
      }
      c.outbounds.push_back(std::move(o));
    }
  }
  if (Error e = checkChains(c)) return fail(e);
  return c;
}

}  // namespace lumarin::xray
