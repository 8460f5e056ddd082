#include "lumarin/config/singbox/sb_config.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/strconv.h"
#include "configyaml/map_to_any.h"
#include "configyaml/yaml_reader.h"

namespace lumarin::configyaml {
template <>
struct RecordTraits<config::SbRealityRecord> {
  static constexpr const char* goType = "config.RealityConfig";
  static constexpr auto fields() {
    using C = config::SbRealityRecord;
    return std::make_tuple(field("enabled", &C::enabled), field("public_key", &C::public_key),
                           field("short_id", &C::short_id));
  }
};
template <>
struct RecordTraits<config::SbTlsRecord> {
  static constexpr const char* goType = "config.TLSConfig";
  static constexpr auto fields() {
    using C = config::SbTlsRecord;
    return std::make_tuple(field("enabled", &C::enabled), field("sni", &C::sni), field("insecure", &C::insecure),
                           field("alpn", &C::alpn), field("fingerprint", &C::fingerprint),
                           field("client_hello_raw", &C::client_hello_raw), field("disable_pq", &C::disable_pq),
                           field("reality", &C::reality));
  }
};
template <>
struct RecordTraits<config::SbVlessRecord> {
  static constexpr const char* goType = "config.VlessConfig";
  static constexpr auto fields() {
    using C = config::SbVlessRecord;
    return std::make_tuple(field("server", &C::server), field("port", &C::port), field("uuid", &C::uuid),
                           field("flow", &C::flow), field("tls", &C::tls));
  }
};
template <>
struct RecordTraits<config::SbObfsRecord> {
  static constexpr const char* goType = "config.Hysteria2Obfs";
  static constexpr auto fields() {
    using C = config::SbObfsRecord;
    return std::make_tuple(field("type", &C::type), field("password", &C::password));
  }
};
template <>
struct RecordTraits<config::SbHysteria2Record> {
  static constexpr const char* goType = "config.Hysteria2Config";
  static constexpr auto fields() {
    using C = config::SbHysteria2Record;
    return std::make_tuple(field("server", &C::server), field("port", &C::port), field("password", &C::password),
                           field("server_ports", &C::server_ports), field("hop_interval", &C::hop_interval),
                           field("obfs", &C::obfs), field("tls", &C::tls),
                           field("disable_chrome_parrot", &C::disable_chrome_parrot));
  }
};
}  // namespace lumarin::configyaml

namespace lumarin::config {

using OJson = nlohmann::ordered_json;
namespace asio = boost::asio;

namespace {

constexpr Duration kMinHop = std::chrono::seconds(5);
constexpr uint64_t kStreamWindowCap = 2u << 20;
constexpr uint64_t kConnWindowCap = 6u << 20;
// The outbound types this build speaks (others load and fail when dialed).
const std::set<std::string> kSpoken = {"direct", "block",  "selector",    "urltest", "vless",
                                       "vmess",  "trojan", "shadowsocks", "socks",   "http"};

std::string trimLeft(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b);
}

Result<OJson> parseDoc(const std::string& text) {
  OJson doc = OJson::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail(Error::make("the options document is not valid JSON"));
  if (!doc.is_object()) return fail(Error::make("the options document is not a JSON object"));
  return doc;
}

std::string tagOf(const OJson& ob) {
  auto it = ob.find("tag");
  return it != ob.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string typeOf(const OJson& ob) {
  auto it = ob.find("type");
  return it != ob.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A duration field below 5 s raised to 5 s; a note when it was.
void pinHop(OJson& ob, const char* key, std::vector<std::string>& notes) {
  auto it = ob.find(key);
  if (it == ob.end() || !it->is_string()) return;
  auto d = parseDuration(it->get<std::string>());
  if (!d || *d >= kMinHop) return;
  notes.push_back(format("outbound %q: hysteria2 %s %s raised to 5s (port hopping faster than that is refused)",
                         tagOf(ob), key, it->get<std::string>()));
  *it = "5s";
}

void pinOutbound(OJson& ob, std::vector<std::string>& notes) {
  const std::string type = typeOf(ob);
  if (auto tls = ob.find("tls"); tls != ob.end() && tls->is_object()) {
    auto enabledIn = [&](const char* key) {
      auto s = tls->find(key);
      if (s == tls->end() || !s->is_object()) return false;
      auto e = s->find("enabled");
      return e != s->end() && e->is_boolean() && e->get<bool>();
    };
    if ((enabledIn("utls") || enabledIn("reality")) && tls->contains("engine")) {
      tls->erase("engine");
      notes.push_back(
          format("outbound %q: tls.engine removed (uTLS and REALITY ride the built-in TLS stack)", tagOf(ob)));
    }
  }
  if (type != "hysteria2") return;
  pinHop(ob, "hop_interval", notes);
  pinHop(ob, "hop_interval_max", notes);
  if (auto realm = ob.find("realm"); realm != ob.end() && realm->is_object() && realm->contains("port_mapping")) {
    realm->erase("port_mapping");
    notes.push_back(
        format("outbound %q: realm port mapping removed (the client never asks the router for one)", tagOf(ob)));
  }
  auto parrot = ob.find("disable_chrome_parrot");
  if (parrot == ob.end() || !parrot->is_boolean() || !parrot->get<bool>()) {
    ob["disable_chrome_parrot"] = true;
    notes.push_back(format("outbound %q: chrome-parrot handshake off (QUIC uses the plain TLS stack)", tagOf(ob)));
  }
  if (!ob.contains("stream_receive_window")) ob["stream_receive_window"] = kStreamWindowCap;
  if (!ob.contains("conn_receive_window")) ob["conn_receive_window"] = kConnWindowCap;
}

void stripExperimental(OJson& doc, SbPipelineResult& r) {
  auto ex = doc.find("experimental");
  if (ex == doc.end() || !ex->is_object()) return;
  bool removed = false;
  for (const char* key : {"debug", "cache_file"})
    if (ex->contains(key)) {
      ex->erase(key);
      removed = true;
    }
  if (!removed) return;
  r.removedExperimental = true;
  r.notes.push_back("experimental.debug / cache_file REMOVED (no debug listener, no state written behind the client)");
}

void unsupportedNotes(const OJson& doc, std::vector<std::string>& notes) {
  auto obs = doc.find("outbounds");
  if (obs == doc.end() || !obs->is_array()) return;
  for (const auto& ob : *obs) {
    if (!ob.is_object()) continue;
    std::string type = typeOf(ob);
    if (!type.empty() && !kSpoken.count(type))
      notes.push_back(
          format("outbound %q: protocol %s is not supported by this build (dials through it fail)", tagOf(ob), type));
  }
}

void dnsNotes(OJson& doc, const HostPort& dns, std::vector<std::string>& notes) {
  auto d = doc.find("dns");
  bool hasServers = d != doc.end() && d->is_object() && d->contains("servers") && (*d)["servers"].is_array() &&
                    !(*d)["servers"].empty();
  if (hasServers) {
    for (const auto& s : (*d)["servers"])
      if (s.is_object() && !s.contains("detour") && typeOf(s) != "local")
        notes.push_back(format("dns server %q leaves directly (not through a proxy outbound)", tagOf(s)));
    return;
  }
  if (d == doc.end() || !d->is_object()) doc["dns"] = OJson::object();
  OJson server = {{"tag", "dns-default"}, {"type", "udp"}, {"server", dns.host}};
  if (dns.port != 53) server["server_port"] = dns.port;
  doc["dns"]["servers"] = OJson::array({server});
  if (!doc.contains("route") || !doc["route"].is_object()) doc["route"] = OJson::object();
  if (!doc["route"].contains("default_domain_resolver")) doc["route"]["default_domain_resolver"] = "dns-default";
  notes.push_back(format("no DNS servers configured: dns-default (udp %s) resolves server names", dns.str()));
}

}  // namespace

const std::vector<std::string>& sbCoreKeys() {
  static const std::vector<std::string> keys = {"log",          "dns",
                                                "ntp",          "certificate",
                                                "endpoints",    "inbounds",
                                                "outbounds",    "route",
                                                "experimental", "services",
                                                "$schema",      "certificate_providers",
                                                "http_clients", "network_namespaces"};
  return keys;
}

Result<std::string> sbCoreJSON(const configyaml::ConfigNode& map) {
  const configyaml::ConfigNode::Map* m = map.map();
  if (!m) return fail(Error::make("the singbox transport is not a map"));
  if (auto it = m->find("config"); it != m->end() && !it->second.isNil()) {
    const std::string* text = it->second.str();
    if (!text) return fail(errorf("config: want a string, got %s", it->second.goTypeName()));
    std::string t = trimLeft(*text);
    if (!t.empty() && (t[0] == '{' || t[0] == '[')) return *text;
    auto node = configyaml::ParseConfigYAML(*text);
    if (!node) return fail(errorf("parse singbox YAML string: %w", node.error()));
    auto json = configyaml::toJSON(*node);
    if (!json) return fail(errorf("parse singbox YAML string: %w", json.error()));
    return *json;
  }
  configyaml::ConfigNode::Map core;
  for (const std::string& k : sbCoreKeys())
    if (auto it = m->find(k); it != m->end()) core[k] = it->second;
  return configyaml::toJSON(configyaml::ConfigNode(std::move(core)));
}

Result<SbPipelineResult> sbPipeline(const configyaml::ConfigNode& map, const HostPort& dns) {
  auto text = sbCoreJSON(map);
  if (!text) return fail(text.error());
  auto doc = parseDoc(*text);
  if (!doc) return fail(doc.error());
  SbPipelineResult r;
  if (auto obs = doc->find("outbounds"); obs != doc->end() && obs->is_array())
    for (auto& ob : *obs)
      if (ob.is_object()) pinOutbound(ob, r.notes);
  stripExperimental(*doc, r);
  unsupportedNotes(*doc, r.notes);
  dnsNotes(*doc, dns, r.notes);
  r.json = doc->dump();
  return r;
}

std::string sbFirstHop(const std::string& json) {
  OJson doc = OJson::parse(json, nullptr, false);
  if (!doc.is_object() || !doc.contains("outbounds") || !doc["outbounds"].is_array()) return {};
  std::map<std::string, const OJson*> byTag;
  const OJson* first = nullptr;
  for (const auto& ob : doc["outbounds"]) {
    if (!ob.is_object()) continue;
    if (!first) first = &ob;
    byTag.emplace(tagOf(ob), &ob);
  }
  const OJson* at = first;
  if (auto r = doc.find("route"); r != doc.end() && r->is_object())
    if (auto f = r->find("final"); f != r->end() && f->is_string())
      if (auto it = byTag.find(f->get<std::string>()); it != byTag.end()) at = it->second;
  // A bounded walk: hostile documents may loop.
  for (int step = 0; at && step < 16; ++step) {
    const OJson& ob = *at;
    at = nullptr;
    if (auto d = ob.find("detour"); d != ob.end() && d->is_string()) {
      if (auto it = byTag.find(d->get<std::string>()); it != byTag.end()) {
        at = it->second;
        continue;
      }
    }
    if (auto members = ob.find("outbounds"); members != ob.end() && members->is_array()) {
      std::string pick;
      if (auto def = ob.find("default"); def != ob.end() && def->is_string()) pick = def->get<std::string>();
      if (pick.empty() && !members->empty() && (*members)[0].is_string()) pick = (*members)[0].get<std::string>();
      if (auto it = byTag.find(pick); it != byTag.end()) at = it->second;
      continue;
    }
    auto s = ob.find("server");
    auto p = ob.find("server_port");
    if (s != ob.end() && s->is_string() && !s->get<std::string>().empty() && p != ob.end() && p->is_number_unsigned())
      return joinHostPort(s->get<std::string>(), std::to_string(p->get<uint64_t>()));
  }
  return {};
}

SbFirstHopReading SingboxFirstHopForParse(const configyaml::ConfigNode& transport) {
  SbFirstHopReading r;
  const configyaml::ConfigNode* type = transport.find("$type");
  if (!type || !type->str() || *type->str() != "singbox") return r;
  r.recognised = true;
  auto doc = sbPipeline(transport, HostPort{"1.1.1.1", 53});
  if (!doc) {
    r.err = doc.error();
    return r;
  }
  r.firstHop = sbFirstHop(doc->json);
  return r;
}

// ---- one-outbound records -------------------------------------------------------

Task<Result<std::string>> sbSystemResolve(Context ctx, std::string host) {
  (void)ctx;
  asio::ip::tcp::resolver res(co_await asio::this_coro::executor);
  auto [ec, results] = co_await res.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(errorf("lookup %s: %s", host, ec.message()));
  for (const auto& e : results) co_return e.endpoint().address().to_string();
  co_return fail(errorf("lookup %s: no such host", host));
}

namespace {

OJson tlsOptions(const SbTlsRecord& t, bool quic, const std::string& serverName) {
  OJson tls = {{"enabled", true}};
  if (!serverName.empty()) tls["server_name"] = serverName;
  if (t.insecure) tls["insecure"] = true;
  if (!t.alpn.empty()) tls["alpn"] = t.alpn;
  if (quic) return tls;
  if (!t.fingerprint.empty() || !t.client_hello_raw.empty() || t.disable_pq) {
    OJson u = {{"enabled", true}};
    if (!t.fingerprint.empty()) u["fingerprint"] = t.fingerprint;
    if (!t.client_hello_raw.empty()) u["client_hello_raw"] = t.client_hello_raw;
    if (t.disable_pq) u["disable_pq"] = true;
    tls["utls"] = u;
  }
  if (t.reality && t.reality->enabled)
    tls["reality"] = {{"enabled", true}, {"public_key", t.reality->public_key}, {"short_id", t.reality->short_id}};
  return tls;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The server as an address: a name is resolved first, and becomes the TLS
// server name when TLS is on without one.
Task<Result<std::pair<std::string, std::string>>> resolveServer(Context ctx, const std::string& server,
                                                                const SbTlsRecord& tls, SbResolveFn resolve) {
  std::string addr = server, sni = tls.sni;
  if (!server.empty() && !isIPLiteral(server)) {
    Result<std::string> r = fail(Error::make("no resolver"));
    if (resolve)
      r = co_await resolve(ctx, server);
    else
      r = co_await sbSystemResolve(ctx, server);
    if (!r) co_return fail(errorf("resolve %s: %w", server, r.error()));
    addr = *r;
  }
  if (addr != server && tls.enabled && sni.empty()) sni = server;
  co_return std::make_pair(addr, sni);
}

}  // namespace

Task<Result<SbOneOutbound>> sbVlessOutbound(Context ctx, configyaml::ConfigNode map, SbResolveFn resolve) {
  SbVlessRecord rec;
  if (Error e = configyaml::MapToAny(map, rec)) co_return fail(errorf("invalid vless config: %w", e));
  auto server = co_await resolveServer(ctx, rec.server, rec.tls, resolve);
  if (!server) co_return fail(server.error());
  OJson ob = {
      {"type", "vless"}, {"tag", "proxy"}, {"server", server->first}, {"server_port", rec.port}, {"uuid", rec.uuid}};
  if (!rec.flow.empty()) ob["flow"] = rec.flow;
  if (rec.tls.enabled) ob["tls"] = tlsOptions(rec.tls, false, server->second);
  SbOneOutbound out;
  out.type = "vless";
  out.outboundJSON = ob.dump();
  out.firstHop = joinHostPort(server->first, std::to_string(rec.port));
  co_return out;
}

Task<Result<SbOneOutbound>> sbHysteria2Outbound(Context ctx, configyaml::ConfigNode map, SbResolveFn resolve) {
  SbHysteria2Record rec;
  if (Error e = configyaml::MapToAny(map, rec)) co_return fail(errorf("invalid hysteria2 config: %w", e));
  SbOneOutbound out;
  out.type = "hysteria2";
  auto server = co_await resolveServer(ctx, rec.server, rec.tls, resolve);
  if (!server) co_return fail(server.error());
  OJson ob = {{"type", "hysteria2"},
              {"tag", "proxy"},
              {"server", server->first},
              {"server_port", rec.port},
              {"password", rec.password}};
  if (!rec.server_ports.empty()) ob["server_ports"] = rec.server_ports;
  if (!rec.hop_interval.empty()) {
    auto d = parseDuration(rec.hop_interval);
    if (!d) co_return fail(errorf("invalid hysteria2 config: hop_interval: %w", d.error()));
    if (*d < kMinHop) {
      out.notes.push_back(
          format("[hysteria2] hop_interval %s raised to 5s (faster port hopping is refused)", rec.hop_interval));
      ob["hop_interval"] = "5s";
    } else {
      ob["hop_interval"] = rec.hop_interval;
    }
  }
  if (rec.obfs) ob["obfs"] = {{"type", rec.obfs->type}, {"password", rec.obfs->password}};
  if (rec.tls.enabled) ob["tls"] = tlsOptions(rec.tls, true, server->second);
  if (!rec.tls.fingerprint.empty() || !rec.tls.client_hello_raw.empty() ||
      (rec.tls.reality && rec.tls.reality->enabled))
    out.notes.push_back("[hysteria2] tls.fingerprint/client_hello_raw/reality ignored: QUIC uses crypto/tls");
  ob["disable_chrome_parrot"] = true;
  ob["stream_receive_window"] = kStreamWindowCap;
  ob["conn_receive_window"] = kConnWindowCap;
  out.outboundJSON = ob.dump();
  out.firstHop = joinHostPort(server->first, std::to_string(rec.port));
  co_return out;
}

std::string sbOneOutboundDocument(const SbOneOutbound& o, const HostPort& dns) {
  OJson server = {{"tag", "dns-default"}, {"type", "udp"}, {"server", dns.host}};
  if (dns.port != 53) server["server_port"] = dns.port;
  OJson doc = {{"log", {{"level", "warn"}}},
               {"dns", {{"servers", OJson::array({server})}}},
               {"outbounds", OJson::array({OJson::parse(o.outboundJSON)})},
               {"route", {{"default_domain_resolver", "dns-default"}}}};
  return doc.dump();
}

}  // namespace lumarin::config
