// The loader's reading of one outbound: its protocol settings, stream
// settings, chain and mux.
#include <set>

#include "base/format.h"
#include "base/net.h"
#include "engines/xray/loader.h"
#include "engines/xray/loader_detail.h"

namespace lumarin::xray::detail {

namespace {

// Reads one server entry's address and port. f.port already limits the value to 0..65535: the test
// shows 70000 reported as out of range 0..65535. The zero check narrows that to 1..65535, and an
// empty address is refused too.
Error loadServer(const Fields& f, ServerAddr& s) {
  if (Error e = f.str("address", s.address)) return e;
  if (s.address.empty()) return valueError(f.at("address"), "a server needs an address");
  if (Error e = f.port("port", s.port)) return e;
  if (s.port == 0) return valueError(f.at("port"), "a server needs a port 1..65535");
  return {};
}

// The first object of the list under key (servers / vnext), which must hold
// at least one.
Result<Fields> firstEntry(const Fields& f, const char* key) {
  // f.array fails on a wrong type. An absent list and an empty one fail alike, with "needs at
  // least one server" at the list's own path. Only element 0 is ever read, so any later servers or
  // vnext entries are ignored.
  auto list = f.array(key);
  if (!list) return fail(list.error());
  if (!*list || (*list)->empty()) return fail(valueError(f.at(key), "needs at least one server"));
  const json& first = (**list)[0];
  // element turns the list path into the path of its first item, e.g.
  // "outbounds[0].settings.servers" into "outbounds[0].settings.servers[0]". That path prefixes
  // the type error and every key read through the returned Fields.
  std::string p = element(f.at(key), 0);
  if (!first.is_object()) return fail(typeError(p, "an object", first));
  return Fields(first, p);
}

// Levels take the whole uint32 range. Each protocol with a user level writes it through this
// helper into the outbound's single level field.
Error loadLevel(const Fields& f, const char* key, uint32_t& level) { return f.number(key, 0, UINT32_MAX, level); }

Error loadFreedom(const Fields& f, FreedomSettings& s, uint32_t& level) {
  std::string ds = s.domainStrategy;
  if (Error e = f.str("domainStrategy", ds)) return e;
  // Names are matched in lowercase but stored as written. "UseIPv4" passes because lower gives
  // "useipv4", and it is kept as "UseIPv4". An empty value is stored as "AsIs".
  static const std::set<std::string> kStrategies = {"asis",   "useip",   "useipv4",   "useipv6",   "useipv4v6", "useipv6v4",
                                                    "forceip", "forceipv4", "forceipv6", "forceipv4v6", "forceipv6v4"};
  if (!ds.empty() && !kStrategies.contains(lower(ds)))
    return valueError(f.at("domainStrategy"), format("unknown domain strategy %q", ds));
  s.domainStrategy = ds.empty() ? "AsIs" : ds;
  std::string redirect;
  if (Error e = f.str("redirect", redirect)) return e;
  if (!redirect.empty()) {
    // The redirect must split into a non-empty host and a non-zero port. The test's "[::1]:53"
    // gives host "::1" and port 53, while "nowhere" is refused.
    auto hp = parseHostPort(redirect);
    if (!hp || hp->host.empty() || hp->port == 0)
      return valueError(f.at("redirect"), format("%q is not host:port", redirect));
    s.redirect = ServerAddr{hp->host, hp->port};
  }
  return loadLevel(f, "userLevel", level);
}

// Without a response object the settings stay default and loading succeeds. With one, type may be
// empty, "none" or "http" in any case, and only "http" sets httpResponse.
Error loadBlackhole(const Fields& f, BlackholeSettings& s) {
  auto resp = f.object("response");
  if (!resp) return resp.error();
  if (!*resp) return {};
  Fields rf(**resp, f.at("response"));
  std::string type;
  if (Error e = rf.str("type", type)) return e;
  std::string l = lower(type);
  if (l != "" && l != "none" && l != "http") return valueError(rf.at("type"), format("unknown response type %q", type));
  s.httpResponse = l == "http";
  return {};
}

// network is lowercased before the check, so "TCP" is stored as "tcp", and an empty network is
// allowed. Address and port are optional here: unlike loadServer, nothing refuses an empty address
// or port 0.
Error loadDnsOutbound(const Fields& f, DnsOutboundSettings& s, uint32_t& level) {
  if (Error e = f.str("network", s.network)) return e;
  s.network = lower(s.network);
  if (!s.network.empty() && s.network != "tcp" && s.network != "udp")
    return valueError(f.at("network"), format("unknown network %q", s.network));
  if (Error e = f.str("address", s.address)) return e;
  if (Error e = f.port("port", s.port)) return e;
  return loadLevel(f, "userLevel", level);
}

// The level comes from the server entry's "level" key, not from "userLevel" as in freedom and dns.
// A method is required, but an empty password passes.
Error loadShadowsocks(const Fields& f, ShadowsocksSettings& s, uint32_t& level) {
  auto sf = firstEntry(f, "servers");
  if (!sf) return sf.error();
  if (Error e = loadServer(*sf, s.server)) return e;
  if (Error e = sf->str("method", s.method)) return e;
  if (s.method.empty()) return valueError(sf->at("method"), "a Shadowsocks server needs a method");
  if (Error e = sf->str("password", s.password)) return e;
  if (Error e = sf->boolean("uot", s.uot)) return e;
  return loadLevel(*sf, "level", level);
}

// The first user of the first vnext entry.
Result<Fields> firstUser(const Fields& f, ServerAddr& server) {
  auto vf = firstEntry(f, "vnext");
  if (!vf) return fail(vf.error());
  if (Error e = loadServer(*vf, server)) return fail(e);
  auto users = vf->array("users");
  if (!users) return fail(users.error());
  if (!*users || (*users)->empty()) return fail(valueError(vf->at("users"), "needs at least one user"));
  const json& u = (**users)[0];
  std::string p = element(vf->at("users"), 0);
  if (!u.is_object()) return fail(typeError(p, "an object", u));
  return Fields(u, p);
}

// The id is only checked for being non-empty here; the test shows its form refused later, when the
// outbound is built. An empty encryption becomes "none", and flow is stored as given.
Error loadVless(const Fields& f, VlessSettings& s, uint32_t& level) {
  auto uf = firstUser(f, s.server);
  if (!uf) return uf.error();
  if (Error e = uf->str("id", s.id)) return e;
  if (s.id.empty()) return valueError(uf->at("id"), "a VLESS user needs an id");
  if (Error e = uf->str("flow", s.flow)) return e;
  if (Error e = uf->str("encryption", s.encryption)) return e;
  if (s.encryption.empty()) s.encryption = "none";
  return loadLevel(*uf, "level", level);
}

// alterId is bounded to 0..65535 here, but the test shows any non-zero value refused at build.
// security is lowercased, and an empty one becomes "auto".
Error loadVmess(const Fields& f, VmessSettings& s, uint32_t& level) {
  auto uf = firstUser(f, s.server);
  if (!uf) return uf.error();
  if (Error e = uf->str("id", s.id)) return e;
  if (s.id.empty()) return valueError(uf->at("id"), "a VMess user needs an id");
  if (Error e = uf->number("alterId", 0, 65535, s.alterId)) return e;
  if (Error e = uf->str("security", s.security)) return e;
  s.security = s.security.empty() ? "auto" : lower(s.security);
  return loadLevel(*uf, "level", level);
}

Error loadTrojan(const Fields& f, TrojanSettings& s, uint32_t& level) {
  auto sf = firstEntry(f, "servers");
  if (!sf) return sf.error();
  if (Error e = loadServer(*sf, s.server)) return e;
  if (Error e = sf->str("password", s.password)) return e;
  if (s.password.empty()) return valueError(sf->at("password"), "a Trojan server needs a password");
  if (Error e = sf->str("flow", s.flow)) return e;
  return loadLevel(*sf, "level", level);
}

// socks and http share this loader. Users are optional: an absent or empty list leaves user, pass
// and level untouched, and only the first user is read. Headers come from the settings object
// itself, not the server entry, and only for http.
Error loadProxyServer(const Fields& f, ProxyServerSettings& s, uint32_t& level, bool http) {
  auto sf = firstEntry(f, "servers");
  if (!sf) return sf.error();
  if (Error e = loadServer(*sf, s.server)) return e;
  auto users = sf->array("users");
  if (!users) return users.error();
  if (*users && !(*users)->empty()) {
    const json& u = (**users)[0];
    std::string p = element(sf->at("users"), 0);
    if (!u.is_object()) return typeError(p, "an object", u);
    Fields uf(u, p);
    if (Error e = uf.str("user", s.user)) return e;
    if (Error e = uf.str("pass", s.pass)) return e;
    if (Error e = loadLevel(uf, "level", level)) return e;
  }
  if (http)
    if (Error e = f.headers("headers", s.headers)) return e;
  return {};
}

// emplace swaps out whatever out held for a fresh default of the chosen type before parsing.
// protocol is already lowercased by loadOutbound. Any protocol not listed gets UnspokenSettings
// and its settings object is never read; the test's hysteria outbound loads this way.
Error loadSettings(const Fields& f, const std::string& protocol, OutboundSettings& out, uint32_t& level) {
  if (protocol == "freedom") return loadFreedom(f, out.emplace<FreedomSettings>(), level);
  if (protocol == "blackhole") return loadBlackhole(f, out.emplace<BlackholeSettings>());
  if (protocol == "dns") return loadDnsOutbound(f, out.emplace<DnsOutboundSettings>(), level);
  if (protocol == "shadowsocks") return loadShadowsocks(f, out.emplace<ShadowsocksSettings>(), level);
  if (protocol == "vless") return loadVless(f, out.emplace<VlessSettings>(), level);
  if (protocol == "vmess") return loadVmess(f, out.emplace<VmessSettings>(), level);
  if (protocol == "trojan") return loadTrojan(f, out.emplace<TrojanSettings>(), level);
  if (protocol == "socks") return loadProxyServer(f, out.emplace<ProxyServerSettings>(), level, false);
  if (protocol == "http") return loadProxyServer(f, out.emplace<ProxyServerSettings>(), level, true);
  out.emplace<UnspokenSettings>();
  return {};
}

// Aliases fold onto one name each, so "websocket" and "ws" compare equal later. An empty name
// gives "tcp", so an outbound without a network means tcp. Unknown names pass through lowercased
// for loadStream to refuse.
std::string canonicalNetwork(const std::string& n) {
  std::string l = lower(n);
  if (l.empty() || l == "raw") return "tcp";
  if (l == "websocket") return "ws";
  if (l == "http") return "h2";
  if (l == "splithttp") return "xhttp";
  if (l == "mkcp") return "kcp";
  if (l == "gun") return "grpc";
  if (l == "ds") return "domainsocket";
  return l;
}

Error loadStream(const Fields& f, StreamConfig& s) {
  std::string net;
  if (Error e = f.str("network", net)) return e;
  s.network = canonicalNetwork(net);
  static const std::set<std::string> kNetworks = {"tcp",   "ws",  "h2",   "httpupgrade", "grpc",        "xhttp",
                                                  "kcp",   "quic", "hysteria", "domainsocket"};
  // The message quotes the text as written, not its canonical form.
  if (!kNetworks.contains(s.network)) return valueError(f.at("network"), format("unknown network %q", net));

  std::string sec;
  if (Error e = f.str("security", sec)) return e;
  s.security = sec.empty() ? "none" : lower(sec);
  if (s.security != "none" && s.security != "tls" && s.security != "reality" && s.security != "xtls")
    return valueError(f.at("security"), format("unknown security %q", sec));

  // Every transport block present is read, whatever the chosen network. The test fills wsSettings
  // on a "raw" outbound, and those headers are kept.
  auto tls = f.object("tlsSettings");
  if (!tls) return tls.error();
  if (*tls) {
    Fields tf(**tls, f.at("tlsSettings"));
    if (Error e = tf.str("serverName", s.tls.serverName)) return e;
    if (Error e = tf.strList("alpn", s.tls.alpn, true)) return e;
    if (Error e = tf.boolean("allowInsecure", s.tls.allowInsecure)) return e;
    if (Error e = tf.str("fingerprint", s.tls.fingerprint)) return e;
    if (Error e = tf.strList("pinnedPeerCertificateChainSha256", s.tls.pinnedPeerCertificateChainSha256)) return e;
  }
  auto ws = f.object("wsSettings");
  if (!ws) return ws.error();
  if (*ws) {
    Fields wf(**ws, f.at("wsSettings"));
    if (Error e = wf.str("path", s.ws.path)) return e;
    if (Error e = wf.str("host", s.ws.host)) return e;
    if (Error e = wf.headers("headers", s.ws.headers)) return e;
    // maxEarlyData is capped at 1 << 20, which is 1048576.
    if (Error e = wf.number("maxEarlyData", 0, 1 << 20, s.ws.maxEarlyData)) return e;
    if (Error e = wf.str("earlyDataHeaderName", s.ws.earlyDataHeaderName)) return e;
  }
  auto h2 = f.object("httpSettings");
  if (!h2) return h2.error();
  if (*h2) {
    Fields hf(**h2, f.at("httpSettings"));
    if (Error e = hf.strList("host", s.http.host, true)) return e;
    if (Error e = hf.str("path", s.http.path)) return e;
    if (Error e = hf.str("method", s.http.method)) return e;
    if (Error e = hf.headers("headers", s.http.headers)) return e;
  }
  auto hu = f.object("httpupgradeSettings");
  if (!hu) return hu.error();
  if (*hu) {
    Fields uf(**hu, f.at("httpupgradeSettings"));
    if (Error e = uf.str("path", s.httpUpgrade.path)) return e;
    if (Error e = uf.str("host", s.httpUpgrade.host)) return e;
    if (Error e = uf.headers("headers", s.httpUpgrade.headers)) return e;
  }
  // Both keys are read in this order. If both carry a header, rawSettings wins because it is read
  // second. Without a header, tcpHeaderType keeps its earlier value.
  for (const char* key : {"tcpSettings", "rawSettings"}) {
    auto tcp = f.object(key);
    if (!tcp) return tcp.error();
    if (!*tcp) continue;
    Fields tf(**tcp, f.at(key));
    auto header = tf.object("header");
    if (!header) return header.error();
    if (*header) {
      Fields hf(**header, tf.at("header"));
      std::string type;
      if (Error e = hf.str("type", type)) return e;
      std::string l = lower(type);
      if (l != "" && l != "none" && l != "http") return valueError(hf.at("type"), format("unknown header type %q", type));
      s.tcpHeaderType = l.empty() ? "none" : l;
    }
  }
  auto so = f.object("sockopt");
  if (!so) return so.error();
  if (*so) {
    Fields sf(**so, f.at("sockopt"));
    if (Error e = sf.str("dialerProxy", s.sockopt.dialerProxy)) return e;
    if (Error e = sf.str("domainStrategy", s.sockopt.domainStrategy)) return e;
    if (Error e = sf.number("mark", 0, UINT32_MAX, s.sockopt.mark)) return e;
    // The timeout is stored in milliseconds and capped at INT32_MAX.
    if (Error e = sf.number("tcpUserTimeout", 0, INT32_MAX, s.sockopt.tcpUserTimeoutMs)) return e;
    int64_t keepAlive = 0;
    // -1 is accepted but only the sign matters. 30 gives tcpKeepAlive true, while 0 and -1 both
    // give false.
    if (Error e = sf.integer("tcpKeepAliveIdle", -1, INT32_MAX, keepAlive)) return e;
    s.sockopt.tcpKeepAlive = keepAlive > 0;
  }
  return {};
}

// Both concurrencies accept -1..1024. Only 0 is replaced, by 8 and 16, so -1 stays -1, as the test
// checks.
Error loadMux(const Fields& f, MuxConfig& m) {
  if (Error e = f.boolean("enabled", m.enabled)) return e;
  if (Error e = f.number("concurrency", -1, 1024, m.concurrency)) return e;
  if (Error e = f.number("xudpConcurrency", -1, 1024, m.xudpConcurrency)) return e;
  if (Error e = f.str("xudpProxyUDP443", m.xudpProxyUDP443)) return e;
  if (m.concurrency == 0) m.concurrency = 8;
  if (m.xudpConcurrency == 0) m.xudpConcurrency = 16;
  // The value is compared and stored in lowercase, and empty means "reject". "Allow" becomes
  // "allow", and the error quotes the text as written.
  std::string l = lower(m.xudpProxyUDP443);
  if (l.empty()) l = "reject";
  if (l != "reject" && l != "allow" && l != "skip")
    return valueError(f.at("xudpProxyUDP443"), format("unknown value %q", m.xudpProxyUDP443));
  m.xudpProxyUDP443 = l;
  return {};
}

}  // namespace

// Reads in a fixed order: type check, tag, protocol, settings, stream, proxySettings, mux. The
// first failure returns at once, leaving later parts unread. Duplicate tags and circular chains
// are not checked here.
Error loadOutbound(const json& v, const std::string& path, size_t index, OutboundConfig& out) {
  if (!v.is_object()) return typeError(path, "an object", v);
  Fields f(v, path);
  out.index = index;
  if (Error e = f.str("tag", out.tag)) return e;
  std::string protocol;
  if (Error e = f.str("protocol", protocol)) return e;
  out.protocol = lower(protocol);
  if (out.protocol.empty()) return valueError(f.at("protocol"), "an outbound needs a protocol");
  // knownProtocol passes names loadSettings does not parse, such as hysteria and wireguard in the
  // tests; they end as UnspokenSettings.
  if (!knownProtocol(out.protocol)) return valueError(f.at("protocol"), format("unknown protocol %q", protocol));

  auto settings = f.object("settings");
  if (!settings) return settings.error();
  // A missing settings object becomes an empty one, so every protocol loader still runs and
  // required keys report their own errors. For example, shadowsocks without settings fails with
  // "outbounds[0].settings.servers: needs at least one server".
  static const json kEmpty = json::object();
  Fields sf(*settings ? **settings : kEmpty, f.at("settings"));
  if (Error e = loadSettings(sf, out.protocol, out.settings, out.level)) return e;

  auto stream = f.object("streamSettings");
  if (!stream) return stream.error();
  // Without streamSettings, out.stream keeps its defaults and never passes through
  // canonicalNetwork.
  if (*stream)
    if (Error e = loadStream(Fields(**stream, f.at("streamSettings")), out.stream)) return e;

  auto proxy = f.object("proxySettings");
  if (!proxy) return proxy.error();
  if (*proxy)
    if (Error e = Fields(**proxy, f.at("proxySettings")).str("tag", out.proxyTag)) return e;

  auto mux = f.object("mux");
  if (!mux) return mux.error();
  if (*mux)
    if (Error e = loadMux(Fields(**mux, f.at("mux")), out.mux)) return e;

  return {};
}

}  // namespace lumarin::xray::detail
