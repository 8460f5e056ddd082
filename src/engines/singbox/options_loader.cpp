/*
 * Turns an options document into the typed Options records. The text is parsed with a SAX reader
 * that never throws and that reports a byte position, and the top level is checked to be an
 * object. Each known section is then read in a fixed order through Fields, outbounds through
 * parseOutbound, and checkReferences checks the whole result at the end. The first error stops
 * loading and is returned; messages name key paths or a line and column and never quote the
 * document. Route rules, geoip and the experimental APIs are kept only as counts or presence
 * flags.
 */
#include "engines/singbox/options_loader.h"

#include <map>
#include <set>

#include "base/format.h"
#include "base/net.h"
#include "base/strconv.h"
#include "engines/singbox/loader_detail.h"

namespace lumarin::singbox {

using namespace detail;

const char* logLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Panic: return "panic";
  }
  // Reached only for a value outside the enumerators, which falls back to the name of the default
  // level.
  return "info";
}

bool isGroupType(const std::string& type) { return type == "selector" || type == "urltest"; }

namespace detail {

Error parseDomainStrategy(const Fields& f, std::string_view key, DomainStrategy& out) {
  std::string s;
  // str runs first so that a non-text value is a type error. The get check then stops an absent
  // key from matching the "" entry and overwriting out with AsIs.
  if (Error e = f.str(key, s)) return e;
  if (!f.get(key)) return {};
  static const std::map<std::string, DomainStrategy, std::less<>> kNames = {
      {"", DomainStrategy::AsIs},
      {"as_is", DomainStrategy::AsIs},
      {"prefer_ipv4", DomainStrategy::PreferIPv4},
      {"prefer_ipv6", DomainStrategy::PreferIPv6},
      {"ipv4_only", DomainStrategy::IPv4Only},
      {"ipv6_only", DomainStrategy::IPv6Only}};
  auto it = kNames.find(s);
  if (it == kNames.end()) return errorf("%s: unknown domain strategy %q", f.at(key), s);
  out = it->second;
  return {};
}

}  // namespace detail

namespace {

// "line L, column C" of a byte offset, for syntax errors that must not
// quote the document (it holds passwords).
std::string position(std::string_view text, size_t byte) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return format("line %d, column %d", line, col);
}

Error parseLog(const Fields& f, LogOptions& out) {
  if (Error e = f.boolean("disabled", out.disabled)) return e;
  if (Error e = f.str("output", out.output)) return e;
  if (Error e = f.boolean("timestamp", out.timestamp)) return e;
  std::string level;
  if (Error e = f.str("level", level)) return e;
  // Without this check, an absent level would look up "" and fail as unknown. An absent level
  // keeps Info, and "warning" is accepted as an alias of "warn".
  if (f.get("level")) {
    static const std::map<std::string, LogLevel, std::less<>> kLevels = {
        {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
        {"warn", LogLevel::Warn},   {"warning", LogLevel::Warn}, {"error", LogLevel::Error},
        {"fatal", LogLevel::Fatal}, {"panic", LogLevel::Panic}};
    auto it = kLevels.find(level);
    if (it == kLevels.end()) return errorf("%s: unknown log level %q", f.at("level"), level);
    out.level = it->second;
  }
  return {};
}

// A server written as one address ("udp://1.1.1.1:53", "8.8.8.8", "local",
// "https://dns.example/dns-query"), the older form of a DNS server.
Error parseDnsAddress(const std::string& path, const std::string& address, DnsServerOptions& out) {
  std::string rest = address;
  std::string scheme;
  // An address containing "://" is split into scheme and rest. The bare words local, fakeip and
  // dhcp set the type and leave no server. Anything else is taken as a plain UDP address.
  if (auto p = address.find("://"); p != std::string::npos) {
    scheme = address.substr(0, p);
    rest = address.substr(p + 3);
  } else if (address == "local" || address == "fakeip" || address == "dhcp") {
    out.type = address;
    return {};
  } else {
    scheme = "udp";
  }
  out.type = scheme;
  if (scheme != "udp" && scheme != "tcp" && scheme != "tls") {
    out.server = rest;  // kept for the log; the system resolver answers
    return {};
  }
  if (rest.empty()) return valueError(path, "a DNS server address needs a host");
  // The port comes from the text only when parseHostPort accepts it. Otherwise serverPort keeps
  // its existing value, which is 53 for a new server, and a bracketed IPv6 literal has its
  // brackets removed.
  if (auto hp = parseHostPort(rest)) {
    out.server = hp->host;
    out.serverPort = hp->port;
  } else if (rest.front() == '[' && rest.back() == ']') {
    out.server = rest.substr(1, rest.size() - 2);
  } else {
    // A slash left in a host that parseHostPort rejected is refused.
    if (rest.find('/') != std::string::npos) return errorf("%s: bad DNS server address %q", path, address);
    out.server = rest;
  }
  return {};
}

Error parseDnsServer(const json& v, const std::string& path, DnsServerOptions& out) {
  if (!v.is_object()) return typeError(path, "an object", v);
  Fields f(v, path);
  if (Error e = f.str("tag", out.tag)) return e;
  if (Error e = f.str("type", out.type)) return e;
  if (Error e = f.str("detour", out.detour)) return e;
  if (Error e = parseDomainStrategy(f, "strategy", out.strategy)) return e;
  std::string address;
  if (Error e = f.str("address", address)) return e;
  // A type takes precedence: the address form is used only when type is empty. That path returns
  // early, so server and server_port are then not read.
  if (out.type.empty() && !address.empty()) return parseDnsAddress(f.at("address"), address, out);
  if (out.type.empty()) return valueError(path, "a DNS server needs a type or an address");
  if (Error e = f.str("server", out.server)) return e;
  if (Error e = f.port("server_port", out.serverPort)) return e;
  if ((out.type == "udp" || out.type == "tcp" || out.type == "tls") && out.server.empty())
    return valueError(f.at("server"), "a DNS server of this type needs a server address");
  return {};
}

Error parseDns(const Fields& f, DnsOptions& out) {
  auto servers = f.array("servers");
  if (!servers) return servers.error();
  if (*servers) {
    std::set<std::string> tags;
    for (size_t i = 0; i < (*servers)->size(); ++i) {
      std::string p = element(f.at("servers"), i);
      DnsServerOptions s;
      if (Error e = parseDnsServer((**servers)[i], p, s)) return e;
      // An untagged server is tagged with its index, and the uniqueness check covers these tags
      // too: a server tagged "1" at index 0 and an untagged one at index 1 collide.
      if (s.tag.empty()) s.tag = std::to_string(i);
      if (!tags.insert(s.tag).second) return errorf("%s.tag: duplicate DNS server tag %q", p, s.tag);
      out.servers.push_back(std::move(s));
    }
  }
  if (Error e = f.str("final", out.final)) return e;
  if (Error e = parseDomainStrategy(f, "strategy", out.strategy)) return e;
  if (Error e = f.boolean("disable_cache", out.disableCache)) return e;
  // Rules are only checked to be an array and are otherwise dropped.
  auto rules = f.array("rules");
  if (!rules) return rules.error();
  // final is checked only after every server has been read, so it may name any of them.
  if (!out.final.empty()) {
    bool found = false;
    for (const auto& s : out.servers) found = found || s.tag == out.final;
    if (!found) return errorf("%s: no DNS server tagged %q", f.at("final"), out.final);
  }
  return {};
}

Error parseNtp(const Fields& f, NtpOptions& out) {
  if (Error e = f.boolean("enabled", out.enabled)) return e;
  if (Error e = f.str("server", out.server)) return e;
  if (Error e = f.port("server_port", out.serverPort)) return e;
  if (Error e = f.duration("interval", out.interval)) return e;
  if (Error e = f.boolean("write_to_system", out.writeToSystem)) return e;
  if (Error e = f.str("detour", out.detour)) return e;
  return {};
}

// An array whose entries must all be objects; returns their count.
Result<size_t> objectList(const Fields& f, std::string_view key) {
  auto a = f.array(key);
  if (!a) return fail(a.error());
  // An absent array counts as zero, and the entries' contents are never read.
  if (!*a) return 0;
  for (size_t i = 0; i < (*a)->size(); ++i)
    if (!(**a)[i].is_object()) return fail(typeError(element(f.at(key), i), "an object", (**a)[i]));
  return (*a)->size();
}

Error parseRoute(const Fields& f, RouteOptions& out) {
  if (Error e = f.str("final", out.final)) return e;
  auto rules = objectList(f, "rules");
  if (!rules) return rules.error();
  out.rules = *rules;
  auto sets = objectList(f, "rule_set");
  if (!sets) return sets.error();
  out.ruleSets = *sets;
  for (const char* k : {"geoip", "geosite"}) {
    auto o = f.object(k);
    if (!o) return o.error();
    (std::string_view(k) == "geoip" ? out.geoip : out.geosite) = *o != nullptr;
  }
  if (Error e = f.boolean("auto_detect_interface", out.autoDetectInterface)) return e;
  if (Error e = f.str("default_interface", out.defaultInterface)) return e;
  // The template reads into an int64 and narrows to uint32 only after the 0..0xFFFFFFFF check
  // passes.
  if (Error e = f.number("default_mark", 0, 0xFFFFFFFFLL, out.defaultMark)) return e;
  // The resolver may be given either as a tag or as an object whose server field holds the tag.
  if (const json* r = f.get("default_domain_resolver")) {
    if (r->is_string()) {
      out.defaultDomainResolver = r->get<std::string>();
    } else if (r->is_object()) {
      Fields rf(*r, f.at("default_domain_resolver"));
      if (Error e = rf.str("server", out.defaultDomainResolver)) return e;
    } else {
      return typeError(f.at("default_domain_resolver"), "a string or an object", *r);
    }
  }
  return {};
}

Error parseExperimental(const Fields& f, ExperimentalOptions& out) {
  auto debug = f.object("debug");
  if (!debug) return debug.error();
  // Only the presence of debug is kept; its contents are ignored.
  out.debug = *debug != nullptr;
  auto cache = f.object("cache_file");
  if (!cache) return cache.error();
  if (*cache) {
    Fields cf(**cache, f.at("cache_file"));
    CacheFileOptions c;
    if (Error e = cf.boolean("enabled", c.enabled)) return e;
    if (Error e = cf.str("path", c.path)) return e;
    out.cacheFile = c;
  }
  for (const char* k : {"clash_api", "v2ray_api"}) {
    auto o = f.object(k);
    if (!o) return o.error();
    (std::string_view(k) == "clash_api" ? out.clashApi : out.v2rayApi) = *o != nullptr;
  }
  return {};
}

// Runs parse on the object under key, when present.
template <class F>
Error section(const Fields& top, std::string_view key, F parse) {
  auto o = top.object(key);
  if (!o) return o.error();
  if (!*o) return {};
  // The nested Fields' path is the bare key, which matches the empty path of the top-level Fields.
  return parse(Fields(**o, std::string(key)));
}

// Builds the document and keeps where it broke. Every failure of the JSON
// reader (syntax, a number too large for a double) is a value here: the
// library's own parse would throw the latter as another exception kind.
struct JsonReader : nlohmann::detail::json_sax_dom_parser<json> {
  // The false argument turns off exceptions in the DOM builder, so errors arrive through
  // parse_error instead.
  explicit JsonReader(json& doc) : json_sax_dom_parser(doc, false) {}
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception&) {
    failed = true;
    at = position;
    // Returning false stops the parse at the first error.
    return false;
  }
  bool failed = false;
  std::size_t at = 0;
};

}  // namespace

Result<Options> parseOptions(std::string_view text) {
  json doc;
  JsonReader reader(doc);
  // failed is checked as well as the return value. One is subtracted from the reader's position,
  // and the guard keeps a zero position from wrapping.
  if (!json::sax_parse(text.begin(), text.end(), &reader) || reader.failed)
    return fail(errorf("invalid JSON at %s", position(text, reader.at > 0 ? reader.at - 1 : 0)));
  if (!doc.is_object()) return fail(typeError("options", "an object", doc));
  Fields top(doc, "");
  Options o;
  if (Error e = section(top, "log", [&](const Fields& f) { return parseLog(f, o.log); })) return fail(e);
  if (Error e = section(top, "dns", [&](const Fields& f) { return parseDns(f, o.dns); })) return fail(e);
  if (Error e = section(top, "ntp", [&](const Fields& f) {
        NtpOptions n;
        Error err = parseNtp(f, n);
        // ntp is set as soon as the section exists, even when enabled is false, so the later gate
        // steps see it.
        o.ntp = n;
        return err;
      }))
    return fail(e);
  auto outs = top.array("outbounds");
  if (!outs) return fail(outs.error());
  if (*outs) {
    for (size_t i = 0; i < (*outs)->size(); ++i) {
      // Each outbound gets its path "outbounds[i]" and its index, which decides a missing tag.
      auto ob = parseOutbound((**outs)[i], element("outbounds", i), i);
      if (!ob) return fail(ob.error());
      o.outbounds.push_back(std::move(*ob));
    }
  }
  if (Error e = section(top, "route", [&](const Fields& f) { return parseRoute(f, o.route); })) return fail(e);
  if (Error e = section(top, "experimental", [&](const Fields& f) { return parseExperimental(f, o.experimental); }))
    return fail(e);
  auto inbounds = top.array("inbounds");
  if (!inbounds) return fail(inbounds.error());
  // Inbounds are only counted; their entries are not checked.
  if (*inbounds) o.inboundsDropped = (*inbounds)->size();
  // References are checked last, once every section has been loaded.
  if (Error e = checkReferences(o)) return fail(e);
  return o;
}

}  // namespace lumarin::singbox
