// The outbound entries of the options document.
#include <set>

#include "base/format.h"
#include "engines/singbox/loader_detail.h"

namespace lumarin::singbox::detail {

namespace {

// Types this build knows by name but does not speak: they load (so that a
// document written for a richer engine keeps its other outbounds) and fail
// when dialed.
const std::set<std::string, std::less<>> kForeignTypes = {"dns",       "tor",  "ssh",       "shadowtls", "tuic",
                                                          "hysteria", "wireguard", "anytls", "naive"};

// Maps the `network` key to a NetworkLimit. The key may be a single string or a list, as kFull's
// "tcp" and ["tcp", "udp"] show. Each known name sets one flag, and an empty entry is skipped
// rather than rejected.
Error parseNetwork(const Fields& f, NetworkLimit& out) {
  std::vector<std::string> list;
  // Reading first means a wrongly typed value is reported even before the absence check below.
  if (Error e = f.strList("network", list)) return e;
  // When the key is absent, `out` is left untouched, so each type keeps its own default network.
  if (!f.get("network")) return {};
  bool tcp = false, udp = false;
  for (const auto& n : list) {
    if (n == "tcp") tcp = true;
    else if (n == "udp") udp = true;
    else if (!n.empty()) return errorf("%s: unknown network %q", f.at("network"), n);
  }
  // Equal flags mean Both: ["tcp","udp"] sets both, and [] or [""] sets neither. Otherwise exactly
  // one flag is set, e.g. ["udp"] gives Udp.
  out = tcp == udp ? NetworkLimit::Both : tcp ? NetworkLimit::Tcp : NetworkLimit::Udp;
  return {};
}

// Reads the dial options that every outbound type accepts, stopping at the first bad key. `detour`
// and `domain_resolver` are stored as plain tags here and are not looked up in this function.
Error parseDial(const Fields& f, DialOptions& out) {
  if (Error e = f.str("detour", out.detour)) return e;
  if (Error e = f.str("bind_interface", out.bindInterface)) return e;
  // A routing mark is unsigned 32-bit, so 4294967296 fails as out of range.
  if (Error e = f.number("routing_mark", 0, 0xFFFFFFFFLL, out.routingMark)) return e;
  if (Error e = f.duration("connect_timeout", out.connectTimeout)) return e;
  if (Error e = parseDomainStrategy(f, "domain_strategy", out.domainStrategy)) return e;
  if (Error e = f.boolean("tcp_fast_open", out.tcpFastOpen)) return e;
  // `domain_resolver` may be a bare tag string or an object whose `server` is the tag; both forms
  // end up in the same string.
  if (const json* r = f.get("domain_resolver")) {
    if (r->is_string()) {
      out.domainResolver = r->get<std::string>();
    } else if (r->is_object()) {
      // The nested Fields gets the path "…domain_resolver", so a bad `server` inside it is
      // reported as "domain_resolver.server".
      if (Error e = Fields(*r, f.at("domain_resolver")).str("server", out.domainResolver)) return e;
    } else {
      // Any other JSON type is rejected with the two accepted forms named, e.g. a number 5 gives
      // "want a string or an object, got a number".
      return typeError(f.at("domain_resolver"), "a string or an object", *r);
    }
  }
  return {};
}

// Fills TlsOptions from the `tls` object. The sub-objects ech, utls and reality are optional.
// Fields::object returns an error when a key holds a non-object, and an empty pointer when the key
// is absent.
Error parseTls(const Fields& f, TlsOptions& out) {
  if (Error e = f.boolean("enabled", out.enabled)) return e;
  if (Error e = f.boolean("disable_sni", out.disableSni)) return e;
  if (Error e = f.str("server_name", out.serverName)) return e;
  if (Error e = f.boolean("insecure", out.insecure)) return e;
  if (Error e = f.strList("alpn", out.alpn)) return e;
  if (Error e = f.str("min_version", out.minVersion)) return e;
  if (Error e = f.str("max_version", out.maxVersion)) return e;
  if (Error e = f.str("engine", out.engine)) return e;
  if (Error e = f.strList("certificate", out.certificate)) return e;
  if (Error e = f.str("certificate_path", out.certificatePath)) return e;
  // Only `enabled` is read from ech; it is stored straight into the boolean out.ech.
  auto ech = f.object("ech");
  if (!ech) return ech.error();
  if (*ech)
    if (Error e = Fields(**ech, f.at("ech")).boolean("enabled", out.ech)) return e;
  auto utls = f.object("utls");
  if (!utls) return utls.error();
  if (*utls) {
    Fields u(**utls, f.at("utls"));
    if (Error e = u.boolean("enabled", out.utls.enabled)) return e;
    if (Error e = u.str("fingerprint", out.utls.fingerprint)) return e;
    if (Error e = u.str("client_hello_raw", out.utls.clientHelloRaw)) return e;
    if (Error e = u.boolean("disable_pq", out.utls.disablePq)) return e;
  }
  auto reality = f.object("reality");
  if (!reality) return reality.error();
  if (*reality) {
    Fields r(**reality, f.at("reality"));
    if (Error e = r.boolean("enabled", out.reality.enabled)) return e;
    if (Error e = r.str("public_key", out.reality.publicKey)) return e;
    if (Error e = r.str("short_id", out.reality.shortId)) return e;
  }
  return {};
}

// Fills TransportOptions from the `transport` object. The type is decided first, so an unknown or
// missing type is reported before any other bad key in the same object.
Error parseTransport(const Fields& f, TransportOptions& out) {
  std::string type;
  if (Error e = f.str("type", type)) return e;
  // An absent `type` leaves the string empty, which is reported as "a transport needs a type"
  // rather than as an unknown type.
  if (type == "http") out.type = TransportType::Http;
  else if (type == "ws") out.type = TransportType::WebSocket;
  else if (type == "httpupgrade") out.type = TransportType::HttpUpgrade;
  else if (type == "grpc") out.type = TransportType::Grpc;
  else if (type == "quic") out.type = TransportType::Quic;
  else if (type.empty()) return valueError(f.at("type"), "a transport needs a type");
  else return errorf("%s: unknown transport type %q", f.at("type"), type);
  // `host` accepts a string or a list, like the other strList keys.
  if (Error e = f.strList("host", out.host)) return e;
  if (Error e = f.str("path", out.path)) return e;
  if (Error e = f.str("method", out.method)) return e;
  if (Error e = f.headers("headers", out.headers)) return e;
  if (Error e = f.number("max_early_data", 0, 0xFFFFFFFFLL, out.maxEarlyData)) return e;
  if (Error e = f.str("early_data_header_name", out.earlyDataHeaderName)) return e;
  if (Error e = f.str("service_name", out.serviceName)) return e;
  if (Error e = f.duration("idle_timeout", out.idleTimeout)) return e;
  if (Error e = f.duration("ping_timeout", out.pingTimeout)) return e;
  return {};
}

// Fills MultiplexOptions. The three counts are capped at 1 << 20 (1048576), so a larger number
// fails as out of range.
Error parseMultiplex(const Fields& f, MultiplexOptions& out) {
  if (Error e = f.boolean("enabled", out.enabled)) return e;
  if (Error e = f.str("protocol", out.protocol)) return e;
  if (Error e = f.number("max_connections", 0, 1 << 20, out.maxConnections)) return e;
  if (Error e = f.number("min_streams", 0, 1 << 20, out.minStreams)) return e;
  if (Error e = f.number("max_streams", 0, 1 << 20, out.maxStreams)) return e;
  if (Error e = f.boolean("padding", out.padding)) return e;
  return {};
}

// `udp_over_tcp`: a boolean or an object with `enabled`.
Error parseUdpOverTcp(const Fields& f, bool& out) {
  // An absent key leaves `out` at the caller's default.
  const json* v = f.get("udp_over_tcp");
  if (!v) return {};
  if (v->is_boolean()) {
    out = v->get<bool>();
    return {};
  }
  // Numbers, strings and arrays are rejected. The object form reads only `enabled`, with the error
  // path prefixed by "udp_over_tcp".
  if (!v->is_object()) return typeError(f.at("udp_over_tcp"), "a boolean or an object", *v);
  return Fields(*v, f.at("udp_over_tcp")).boolean("enabled", out);
}

// Reads a group's member tags in order and requires `outbounds` to be an array of strings.
// Duplicates and unknown tags are not checked here, and an empty array passes this loop.
Error parseMembers(const Fields& f, std::vector<std::string>& out) {
  auto a = f.array("outbounds");
  if (!a) return a.error();
  // An absent key is reported with the same text as an empty group, so both cases produce one
  // message.
  if (!*a) return valueError(f.at("outbounds"), "a group needs at least one member");
  for (size_t i = 0; i < (*a)->size(); ++i) {
    const json& m = (**a)[i];
    // The element path names the bad index, e.g. "outbounds[0].outbounds[2]".
    if (!m.is_string()) return typeError(element(f.at("outbounds"), i), "a string", m);
    out.push_back(m.get<std::string>());
  }
  return {};
}

// Checks the server and server_port already read by parseOutbound. Because the server is checked
// first, a document missing both is reported as missing its server. A port of 0 counts as missing
// unless portOptional is set.
Error requireServer(const Fields& f, const OutboundOptions& o, bool portOptional = false) {
  if (o.server.empty()) return valueError(f.at("server"), "missing server address");
  if (o.serverPort == 0 && !portOptional) return valueError(f.at("server_port"), "missing server port");
  return {};
}

// Used after reading a required string key, so absent and empty both produce "<path>: missing".
Error requireText(const Fields& f, std::string_view key, const std::string& v) {
  if (v.empty()) return valueError(f.at(key), "missing");
  return {};
}

// Builds the type-specific settings variant from o.type, after parseOutbound has read the shared
// keys. Each branch reads its own keys in a fixed order and stores the settings only if all of
// them pass. That order decides which error a document with several problems reports: for example,
// a vless entry missing both uuid and server reports the uuid.
Error parseSettings(const Fields& f, OutboundOptions& o) {
  const std::string& t = o.type;
  if (t == "direct") {
    DirectOutbound d;
    if (Error e = f.str("override_address", d.overrideAddress)) return e;
    if (Error e = f.port("override_port", d.overridePort)) return e;
    o.settings = d;
  } else if (t == "block") {
    o.settings = BlockOutbound{};
  } else if (t == "selector") {
    SelectorOutbound s;
    if (Error e = parseMembers(f, s.outbounds)) return e;
    if (Error e = f.str("default", s.defaultTag)) return e;
    if (Error e = f.boolean("interrupt_exist_connections", s.interruptExistConnections)) return e;
    o.settings = s;
  } else if (t == "urltest") {
    URLTestOutbound u;
    if (Error e = parseMembers(f, u.outbounds)) return e;
    if (Error e = f.str("url", u.url)) return e;
    if (Error e = f.duration("interval", u.interval)) return e;
    // The one-second floor applies only when `interval` is written; the default value is not
    // checked. For example, "10ms" fails.
    if (f.get("interval") && u.interval < std::chrono::seconds(1))
      return valueError(f.at("interval"), "the test interval must be at least 1s");
    // tolerance is capped at 65535, so 70000 fails as out of range.
    if (Error e = f.number("tolerance", 0, 65535, u.tolerance)) return e;
    if (Error e = f.duration("idle_timeout", u.idleTimeout)) return e;
    if (Error e = f.boolean("interrupt_exist_connections", u.interruptExistConnections)) return e;
    o.settings = u;
  } else if (t == "vless") {
    VlessOutbound v;
    if (Error e = f.str("uuid", v.uuid)) return e;
    // The type-specific required key is checked before requireServer, so it is reported first.
    if (Error e = requireText(f, "uuid", v.uuid)) return e;
    if (Error e = f.str("flow", v.flow)) return e;
    if (Error e = parseNetwork(f, v.network)) return e;
    if (Error e = f.str("packet_encoding", v.packetEncoding)) return e;
    if (Error e = requireServer(f, o)) return e;
    o.settings = v;
  } else if (t == "vmess") {
    VmessOutbound v;
    if (Error e = f.str("uuid", v.uuid)) return e;
    if (Error e = requireText(f, "uuid", v.uuid)) return e;
    if (Error e = f.str("security", v.security)) return e;
    // The empty string is in the set, so an absent `security` passes. The transparent comparator
    // lets lookups work without building a new key.
    static const std::set<std::string, std::less<>> kSecurity = {"",     "auto",        "none",
                                                                 "zero", "aes-128-gcm", "chacha20-poly1305",
                                                                 "aes-128-ctr"};
    if (!kSecurity.count(v.security)) return errorf("%s: unknown VMess security %q", f.at("security"), v.security);
    if (Error e = f.number("alter_id", 0, 65535, v.alterId)) return e;
    if (Error e = f.boolean("global_padding", v.globalPadding)) return e;
    if (Error e = f.boolean("authenticated_length", v.authenticatedLength)) return e;
    if (Error e = parseNetwork(f, v.network)) return e;
    if (Error e = f.str("packet_encoding", v.packetEncoding)) return e;
    if (Error e = requireServer(f, o)) return e;
    o.settings = v;
  } else if (t == "trojan") {
    TrojanOutbound v;
    if (Error e = f.str("password", v.password)) return e;
    if (Error e = parseNetwork(f, v.network)) return e;
    if (Error e = requireServer(f, o)) return e;
    o.settings = v;
  } else if (t == "shadowsocks") {
    ShadowsocksOutbound v;
    if (Error e = f.str("method", v.method)) return e;
    if (Error e = requireText(f, "method", v.method)) return e;
    if (Error e = f.str("password", v.password)) return e;
    if (Error e = f.str("plugin", v.plugin)) return e;
    if (Error e = f.str("plugin_opts", v.pluginOpts)) return e;
    if (Error e = parseNetwork(f, v.network)) return e;
    if (Error e = parseUdpOverTcp(f, v.udpOverTcp)) return e;
    if (Error e = requireServer(f, o)) return e;
    o.settings = v;
  } else if (t == "socks") {
    SocksOutbound v;
    if (Error e = f.str("version", v.version)) return e;
    // Only "4", "4a" and "5" are accepted; any other text is reported quoted, e.g. "6".
    if (v.version != "4" && v.version != "4a" && v.version != "5")
      return errorf("%s: unknown SOCKS version %q", f.at("version"), v.version);
    if (Error e = f.str("username", v.username)) return e;
    if (Error e = f.str("password", v.password)) return e;
    if (Error e = parseNetwork(f, v.network)) return e;
    if (Error e = parseUdpOverTcp(f, v.udpOverTcp)) return e;
    if (Error e = requireServer(f, o)) return e;
    o.settings = v;
  } else if (t == "http") {
    HttpOutbound v;
    if (Error e = f.str("username", v.username)) return e;
    if (Error e = f.str("password", v.password)) return e;
    if (Error e = f.str("path", v.path)) return e;
    if (Error e = f.headers("headers", v.headers)) return e;
    if (Error e = requireServer(f, o)) return e;
    o.settings = v;
  } else if (t == "hysteria2") {
    Hysteria2Outbound v;
    // server_ports entries must be strings such as "20000:30000"; a bare number like 2000 fails as
    // a type error.
    if (Error e = f.strList("server_ports", v.serverPorts)) return e;
    if (Error e = f.duration("hop_interval", v.hopInterval)) return e;
    if (Error e = f.duration("hop_interval_max", v.hopIntervalMax)) return e;
    if (Error e = f.number("up_mbps", 0, 1 << 20, v.upMbps)) return e;
    if (Error e = f.number("down_mbps", 0, 1 << 20, v.downMbps)) return e;
    if (Error e = f.str("password", v.password)) return e;
    if (Error e = parseNetwork(f, v.network)) return e;
    if (Error e = f.boolean("brutal_debug", v.brutalDebug)) return e;
    if (Error e = f.boolean("disable_chrome_parrot", v.disableChromeParrot)) return e;
    // Receive windows may go up to 1 << 40; the int64_t literal keeps that shift from overflowing
    // int.
    if (Error e = f.number("stream_receive_window", 0, int64_t{1} << 40, v.streamReceiveWindow)) return e;
    if (Error e = f.number("conn_receive_window", 0, int64_t{1} << 40, v.connReceiveWindow)) return e;
    auto obfs = f.object("obfs");
    if (!obfs) return obfs.error();
    if (*obfs) {
      Fields of(**obfs, f.at("obfs"));
      Hysteria2Obfs x;
      if (Error e = of.str("type", x.type)) return e;
      if (Error e = of.str("password", x.password)) return e;
      // An empty obfs type is allowed; only a non-empty type other than "salamander" is rejected.
      if (!x.type.empty() && x.type != "salamander") return errorf("%s: unknown obfuscation %q", of.at("type"), x.type);
      v.obfs = x;
    }
    auto realm = f.object("realm");
    if (!realm) return realm.error();
    if (*realm) {
      Fields rf(**realm, f.at("realm"));
      Hysteria2Realm r;
      if (Error e = rf.boolean("enabled", r.enabled)) return e;
      if (Error e = rf.str("server", r.server)) return e;
      if (Error e = rf.boolean("port_mapping", r.portMapping)) return e;
      v.realm = r;
    }
    // When server_ports lists a port range, server_port may be left out, but a server address is
    // still required.
    if (Error e = requireServer(f, o, !v.serverPorts.empty())) return e;
    o.settings = v;
  } else if (kForeignTypes.count(t)) {
    o.settings = ForeignOutbound{};
  } else {
    // Any type not handled above is reported here, e.g. "teleport" gives `outbounds[0].type:
    // unknown outbound type "teleport"`.
    return errorf("%s: unknown outbound type %q", f.at("type"), t);
  }
  return {};
}

}  // namespace

// Turns one element of `outbounds` into OutboundOptions, with `path` as the key-path prefix used
// in every error. The keys shared by all types (type, tag, server, port, dial, tls, transport,
// multiplex) are read first, and parseSettings reads the type-specific keys last. The first error
// is returned and the partial outbound is dropped.
Result<OutboundOptions> parseOutbound(const json& v, const std::string& path, size_t index) {
  if (!v.is_object()) return fail(typeError(path, "an object", v));
  Fields f(v, path);
  OutboundOptions o;
  // The type is read before anything else, so a missing or non-string type is reported even when
  // other keys are bad too.
  if (Error e = f.str("type", o.type)) return fail(e);
  if (o.type.empty()) return fail(valueError(f.at("type"), "missing outbound type"));
  if (Error e = f.str("tag", o.tag)) return fail(e);
  // An absent or empty tag becomes the element's index, e.g. the fifth outbound gets "4", so group
  // and detour references can name it.
  if (o.tag.empty()) o.tag = std::to_string(index);
  if (Error e = f.str("server", o.server)) return fail(e);
  // The port is read here for every type; whether it is required is decided later by
  // requireServer.
  if (Error e = f.port("server_port", o.serverPort)) return fail(e);
  if (Error e = parseDial(f, o.dial)) return fail(e);
  // tls, transport and multiplex follow one pattern: a wrong JSON type fails, an absent key keeps
  // the defaults, and an object is parsed with its own path prefix.
  auto tls = f.object("tls");
  if (!tls) return fail(tls.error());
  if (*tls)
    if (Error e = parseTls(Fields(**tls, f.at("tls")), o.tls)) return fail(e);
  auto transport = f.object("transport");
  if (!transport) return fail(transport.error());
  if (*transport)
    if (Error e = parseTransport(Fields(**transport, f.at("transport")), o.transport)) return fail(e);
  auto mux = f.object("multiplex");
  if (!mux) return fail(mux.error());
  if (*mux)
    if (Error e = parseMultiplex(Fields(**mux, f.at("multiplex")), o.multiplex)) return fail(e);
  // Settings come last, so they can rely on o.type, o.server and o.serverPort already being
  // filled.
  if (Error e = parseSettings(f, o)) return fail(e);
  return o;
}

}  // namespace lumarin::singbox::detail
