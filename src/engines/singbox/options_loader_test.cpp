/*
 * Tests for parseOptions. A full document checks that each section lands in the typed Options,
 * including defaults, legacy forms and ignored keys. An empty document checks that nothing is
 * required. A table of bad documents pins the exact error text for each, including the key path. A
 * last case checks that a JSON syntax error inside a password does not repeat the password in its
 * message.
 */
#include "engines/singbox/options_loader.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarin::singbox {
namespace {

// This document touches every section the loader reads. It also carries keys the loader ignores:
// the schema link, certificate, services, endpoints and some_future_key. It mixes the typed DNS
// server form with the legacy single `address` form. One outbound has no tag, and wireguard is a
// type that loads but is not spoken. The route and experimental blocks are only checked for being
// present or counted. Changing any value here means updating the matching expectations in
// LoadsEverySection.
constexpr const char* kFull = R"({
  "$schema": "https://example.test/schema.json", "certificate": {}, "services": [], "endpoints": [],
  "log": {"level": "warning", "timestamp": true, "output": "engine.log"},
  "dns": {"servers": [{"tag": "dns-default", "type": "udp", "server": "192.0.2.53"},
                      {"tag": "old", "address": "udp://[2001:db8::1]:5353"},
                      {"tag": "sys", "address": "local"},
                      {"tag": "doh", "address": "https://dns.example/dns-query", "detour": "d"}],
          "final": "dns-default", "strategy": "ipv4_only"},
  "ntp": {"enabled": true, "server": "time.example", "interval": "1m", "write_to_system": true},
  "inbounds": [{"type": "tun"}, {"type": "mixed"}],
  "outbounds": [
    {"type": "urltest", "tag": "auto", "outbounds": ["a", "b"], "url": "http://127.0.0.1/generate_204",
     "interval": "30s", "tolerance": 80},
    {"type": "vless", "tag": "a", "server": "192.0.2.1", "server_port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
     "tls": {"enabled": true, "server_name": "example.com", "alpn": "h2", "engine": "other",
             "utls": {"enabled": true, "fingerprint": "chrome"}},
     "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "cdn.example"}, "max_early_data": 2048},
     "multiplex": {"enabled": true, "protocol": "smux"}, "some_future_key": [1, 2]},
    {"type": "shadowsocks", "tag": "b", "server": "192.0.2.2", "server_port": 8388, "method": "aes-256-gcm",
     "password": "secret", "detour": "d", "network": "tcp", "udp_over_tcp": {"enabled": true}},
    {"type": "direct", "tag": "d", "connect_timeout": "5s", "domain_strategy": "prefer_ipv6"},
    {"type": "hysteria2", "server": "192.0.2.3", "server_ports": ["20000:30000"], "hop_interval": "1s",
     "password": "p", "obfs": {"type": "salamander", "password": "o"},
     "realm": {"enabled": true, "port_mapping": true}},
    {"type": "wireguard", "tag": "w"},
    {"type": "socks", "tag": "s", "server": "127.0.0.1", "server_port": 1080, "version": "5", "network": ["tcp", "udp"]}
  ],
  "route": {"final": "auto", "rules": [{"protocol": "dns", "action": "hijack-dns"}],
            "rule_set": [{"tag": "x", "type": "remote"}], "geoip": {}, "auto_detect_interface": true,
            "default_interface": "eth0", "default_mark": 255, "default_domain_resolver": {"server": "dns-default"}},
  "experimental": {"debug": {"listen": ":6060"}, "cache_file": {"enabled": true, "path": "cache.db"},
                   "clash_api": {}}
})";

// Walks the parsed kFull section by section, checking both values copied as given and values the
// loader derives or defaults.
TEST(SingboxOptions, LoadsEverySection) {
  auto o = parseOptions(kFull);
  // ASSERT stops the test before the dereferences below, and streams the loader's message so a
  // failure shows which key path broke.
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->log.level, LogLevel::Warn);
  EXPECT_TRUE(o->log.timestamp);
  EXPECT_EQ(o->log.output, "engine.log");

  ASSERT_EQ(o->dns.servers.size(), 4u);
  EXPECT_EQ(o->dns.servers[0].type, "udp");
  EXPECT_EQ(o->dns.servers[0].server, "192.0.2.53");
  // The first server gives no server_port, so this 53 is the default the loader fills in for a udp
  // server.
  EXPECT_EQ(o->dns.servers[0].serverPort, 53);
  EXPECT_EQ(o->dns.servers[1].type, "udp");
  EXPECT_EQ(o->dns.servers[1].server, "2001:db8::1");
  EXPECT_EQ(o->dns.servers[1].serverPort, 5353);
  // The bare address "local" becomes the type itself, with no server.
  EXPECT_EQ(o->dns.servers[2].type, "local");
  // An https URL address yields type "https", and the server's own `detour` is still kept.
  EXPECT_EQ(o->dns.servers[3].type, "https");
  EXPECT_EQ(o->dns.servers[3].detour, "d");
  EXPECT_EQ(o->dns.final, "dns-default");
  EXPECT_EQ(o->dns.strategy, DomainStrategy::IPv4Only);

  ASSERT_TRUE(o->ntp);
  EXPECT_EQ(o->ntp->interval, std::chrono::minutes(1));
  EXPECT_TRUE(o->ntp->writeToSystem);
  // Inbounds are not loaded at all; the two entries are only counted.
  EXPECT_EQ(o->inboundsDropped, 2u);

  ASSERT_EQ(o->outbounds.size(), 7u);
  const auto& auto_ = o->outbounds[0];
  const auto& u = std::get<URLTestOutbound>(auto_.settings);
  // Group members keep document order; the order "a", "b" matters here.
  EXPECT_EQ(u.outbounds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u.interval, std::chrono::seconds(30));
  EXPECT_EQ(u.tolerance, 80);
  // The document gives no idle_timeout, so the 30 minutes seen here is the default.
  EXPECT_EQ(u.idleTimeout, std::chrono::minutes(30));

  const auto& a = o->outbounds[1];
  EXPECT_EQ(std::get<VlessOutbound>(a.settings).uuid, "b831381d-6324-4d53-ad4f-8cda48b30811");
  EXPECT_EQ(a.serverPort, 443);
  EXPECT_TRUE(a.tls.enabled);
  // `alpn` was written as a single string "h2" and loads as a one-element list.
  EXPECT_EQ(a.tls.alpn, std::vector<std::string>{"h2"});
  // `engine` is kept as free text; "other" is not checked against any list.
  EXPECT_EQ(a.tls.engine, "other");
  EXPECT_EQ(a.tls.utls.fingerprint, "chrome");
  EXPECT_EQ(a.transport.type, TransportType::WebSocket);
  // The headers object becomes an ordered list of name/value pairs.
  EXPECT_EQ(a.transport.headers, (std::vector<std::pair<std::string, std::string>>{{"Host", "cdn.example"}}));
  // max_early_data fits the 0..4294967295 range parseTransport allows, so 2048 loads as is.
  EXPECT_EQ(a.transport.maxEarlyData, 2048u);
  EXPECT_TRUE(a.multiplex.enabled);

  const auto& b = o->outbounds[2];
  const auto& ss = std::get<ShadowsocksOutbound>(b.settings);
  EXPECT_EQ(ss.method, "aes-256-gcm");
  EXPECT_EQ(ss.network, NetworkLimit::Tcp);
  // udp_over_tcp was given in its object form with `enabled: true`, not as a bare boolean.
  EXPECT_TRUE(ss.udpOverTcp);
  // `detour` is a dial option shared by all outbound types, so it is read from `dial` and not from
  // the Shadowsocks settings.
  EXPECT_EQ(b.dial.detour, "d");
  EXPECT_EQ(o->outbounds[3].dial.connectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(o->outbounds[3].dial.domainStrategy, DomainStrategy::PreferIPv6);

  // A missing tag is the outbound's index.
  const auto& h = o->outbounds[4];
  EXPECT_EQ(h.tag, "4");
  const auto& hy = std::get<Hysteria2Outbound>(h.settings);
  // Because server_ports is non-empty, this outbound loads without a server_port.
  EXPECT_EQ(hy.serverPorts, std::vector<std::string>{"20000:30000"});
  EXPECT_EQ(hy.hopInterval, std::chrono::seconds(1));
  // Both optionals are checked together before `realm` is dereferenced on the next line.
  ASSERT_TRUE(hy.obfs && hy.realm);
  EXPECT_TRUE(hy.realm->portMapping);
  // The wireguard entry has no server or port yet loads, since foreign types skip every settings
  // and server check.
  EXPECT_TRUE(std::holds_alternative<ForeignOutbound>(o->outbounds[5].settings));
  // `network: ["tcp", "udp"]` sets both flags, which maps to Both.
  EXPECT_EQ(std::get<SocksOutbound>(o->outbounds[6].settings).network, NetworkLimit::Both);

  EXPECT_EQ(o->route.final, "auto");
  // Rules and rule sets are only counted, one each in kFull, not parsed.
  EXPECT_EQ(o->route.rules, 1u);
  EXPECT_EQ(o->route.ruleSets, 1u);
  // An empty `geoip` object still counts as present; `geosite` is absent from kFull, so it reads
  // false.
  EXPECT_TRUE(o->route.geoip);
  EXPECT_FALSE(o->route.geosite);
  EXPECT_TRUE(o->route.autoDetectInterface);
  EXPECT_EQ(o->route.defaultInterface, "eth0");
  EXPECT_EQ(o->route.defaultMark, 255u);
  // default_domain_resolver was given as an object, and only its `server` tag is kept.
  EXPECT_EQ(o->route.defaultDomainResolver, "dns-default");
  EXPECT_TRUE(o->experimental.debug);
  ASSERT_TRUE(o->experimental.cacheFile);
  EXPECT_EQ(o->experimental.cacheFile->path, "cache.db");
  // clash_api is an empty object, which is enough to mark it present.
  EXPECT_TRUE(o->experimental.clashApi);
}

// No section is required: `{}` loads with no outbounds and no NTP block.
TEST(SingboxOptions, AnEmptyDocumentLoads) {
  auto o = parseOptions("{}");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->outbounds.empty());
  EXPECT_FALSE(o->ntp);
}

// One bad document and the full error text the loader must return for it, compared exactly.
struct Bad {
  const char* doc;
  const char* error;
};

// Hostile documents: wrong types everywhere, broken references and cycles.
const Bad kBad[] = {
    {"", "invalid JSON at line 1, column 1"},
    {"{\"log\": {}\n,}", "invalid JSON at line 2, column 2"},
    {"[]", "options: want an object, got an array"},
    {"null", "options: want an object, got null"},
    {R"({"log": 5})", "log: want an object, got a number"},
    {R"({"log": {"level": "loud"}})", "log.level: unknown log level \"loud\""},
    {R"({"log": {"timestamp": "yes"}})", "log.timestamp: want a boolean, got a string"},
    {R"({"dns": []})", "dns: want an object, got an array"},
    {R"({"dns": {"servers": {}}})", "dns.servers: want an array, got an object"},
    {R"({"dns": {"servers": [7]}})", "dns.servers[0]: want an object, got a number"},
    {R"({"dns": {"servers": [{"tag": "x"}]}})", "dns.servers[0]: a DNS server needs a type or an address"},
    {R"({"dns": {"servers": [{"type": "udp"}]}})",
     "dns.servers[0].server: a DNS server of this type needs a server address"},
    {R"({"dns": {"servers": [{"type": "udp", "server": "1.1.1.1", "server_port": 65536}]}})",
     "dns.servers[0].server_port: 65536 is out of range 0..65535"},
    {R"({"dns": {"servers": [{"type": "udp", "server": "1.1.1.1", "server_port": -1}]}})",
     "dns.servers[0].server_port: -1 is out of range 0..65535"},
    {R"({"dns": {"servers": [{"type": "udp", "server": "1.1.1.1", "server_port": 1.5}]}})",
     "dns.servers[0].server_port: want a whole number in 0..65535"},
    {R"({"dns": {"servers": [{"tag": "a", "address": "1.1.1.1"}, {"tag": "a", "address": "local"}]}})",
     "dns.servers[1].tag: duplicate DNS server tag \"a\""},
    {R"({"dns": {"final": "nowhere"}})", "dns.final: no DNS server tagged \"nowhere\""},
    {R"({"dns": {"strategy": "ipv5"}})", "dns.strategy: unknown domain strategy \"ipv5\""},
    {R"({"ntp": {"interval": 30}})", "ntp.interval: want a duration text, got a number"},
    {R"({"ntp": {"interval": "soon"}})", "ntp.interval: time: invalid duration \"soon\""},
    {R"({"ntp": {"detour": "x"}})", "ntp.detour: no outbound tagged \"x\""},
    {R"({"outbounds": {}})", "outbounds: want an array, got an object"},
    {R"({"outbounds": ["direct"]})", "outbounds[0]: want an object, got a string"},
    {R"({"outbounds": [{"tag": "x"}]})", "outbounds[0].type: missing outbound type"},
    {R"({"outbounds": [{"type": 1}]})", "outbounds[0].type: want a string, got a number"},
    {R"({"outbounds": [{"type": "teleport"}]})", "outbounds[0].type: unknown outbound type \"teleport\""},
    {R"({"outbounds": [{"type": "direct", "tag": ["d"]}]})", "outbounds[0].tag: want a string, got an array"},
    {R"({"outbounds": [{"type": "direct", "tag": "d"}, {"type": "block", "tag": "d"}]})",
     "outbounds[1].tag: duplicate outbound tag \"d\""},
    {R"({"outbounds": [{"type": "vless", "server": "h", "server_port": 1}]})", "outbounds[0].uuid: missing"},
    {R"({"outbounds": [{"type": "vless", "uuid": "u", "server_port": 1}]})",
     "outbounds[0].server: missing server address"},
    {R"({"outbounds": [{"type": "vless", "uuid": "u", "server": "h"}]})", "outbounds[0].server_port: missing server port"},
    {R"({"outbounds": [{"type": "vless", "uuid": "u", "server": "h", "server_port": "443"}]})",
     "outbounds[0].server_port: want a number, got a string"},
    {R"({"outbounds": [{"type": "vmess", "uuid": "u", "server": "h", "server_port": 1, "security": "rot13"}]})",
     "outbounds[0].security: unknown VMess security \"rot13\""},
    {R"({"outbounds": [{"type": "trojan", "server": "h", "server_port": 1, "password": true}]})",
     "outbounds[0].password: want a string, got a boolean"},
    {R"({"outbounds": [{"type": "shadowsocks", "server": "h", "server_port": 1}]})", "outbounds[0].method: missing"},
    {R"({"outbounds": [{"type": "shadowsocks", "server": "h", "server_port": 1, "method": "m", "network": "sctp"}]})",
     "outbounds[0].network: unknown network \"sctp\""},
    {R"({"outbounds": [{"type": "shadowsocks", "server": "h", "server_port": 1, "method": "m", "udp_over_tcp": 1}]})",
     "outbounds[0].udp_over_tcp: want a boolean or an object, got a number"},
    {R"({"outbounds": [{"type": "socks", "server": "h", "server_port": 1, "version": "6"}]})",
     "outbounds[0].version: unknown SOCKS version \"6\""},
    {R"({"outbounds": [{"type": "http", "server": "h", "server_port": 1, "headers": {"X": 1}}]})",
     "outbounds[0].headers.X: want a string or a list of strings, got a number"},
    {R"({"outbounds": [{"type": "hysteria2", "server": "h", "server_port": 1, "obfs": {"type": "xor"}}]})",
     "outbounds[0].obfs.type: unknown obfuscation \"xor\""},
    {R"({"outbounds": [{"type": "hysteria2", "server": "h", "server_port": 1, "hop_interval": "-1s"}]})",
     "outbounds[0].hop_interval: a duration must not be negative"},
    {R"({"outbounds": [{"type": "hysteria2", "server": "h", "server_ports": [2000]}]})",
     "outbounds[0].server_ports[0]: want a string, got a number"},
    {R"({"outbounds": [{"type": "direct", "tls": []}]})", "outbounds[0].tls: want an object, got an array"},
    {R"({"outbounds": [{"type": "direct", "tls": {"alpn": [1]}}]})", "outbounds[0].tls.alpn[0]: want a string, got a number"},
    {R"({"outbounds": [{"type": "direct", "tls": {"utls": {"fingerprint": 3}}}]})",
     "outbounds[0].tls.utls.fingerprint: want a string, got a number"},
    {R"({"outbounds": [{"type": "direct", "transport": {"type": "carrier-pigeon"}}]})",
     "outbounds[0].transport.type: unknown transport type \"carrier-pigeon\""},
    {R"({"outbounds": [{"type": "direct", "transport": {"path": "/"}}]})",
     "outbounds[0].transport.type: a transport needs a type"},
    {R"({"outbounds": [{"type": "direct", "multiplex": {"max_streams": "many"}}]})",
     "outbounds[0].multiplex.max_streams: want a number, got a string"},
    {R"({"outbounds": [{"type": "direct", "connect_timeout": "5 seconds"}]})",
     "outbounds[0].connect_timeout: time: unknown unit \" seconds\" in duration \"5 seconds\""},
    {R"({"outbounds": [{"type": "direct", "routing_mark": 4294967296}]})",
     "outbounds[0].routing_mark: 4294967296 is out of range 0..4294967295"},
    {R"({"outbounds": [{"type": "direct", "domain_resolver": 5}]})",
     "outbounds[0].domain_resolver: want a string or an object, got a number"},
    {R"({"outbounds": [{"type": "direct", "domain_resolver": "nope"}]})",
     "outbounds[0].domain_resolver: no DNS server tagged \"nope\""},
    {R"({"outbounds": [{"type": "urltest", "tag": "g"}]})", "outbounds[0].outbounds: a group needs at least one member"},
    {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": []}]})",
     "outbounds[0].outbounds: a group needs at least one member"},
    {R"({"outbounds": [{"type": "selector", "tag": "g", "outbounds": "d"}]})",
     "outbounds[0].outbounds: want an array, got a string"},
    {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["nobody"]}]})",
     "outbounds[0].outbounds[0]: no outbound tagged \"nobody\""},
    {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["d", "d"]}, {"type": "direct", "tag": "d"}]})",
     "outbounds[0].outbounds[1]: \"d\" is a member twice"},
    {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["d"], "interval": "10ms"}, {"type": "direct", "tag": "d"}]})",
     "outbounds[0].interval: the test interval must be at least 1s"},
    {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["d"], "tolerance": 70000}, {"type": "direct", "tag": "d"}]})",
     "outbounds[0].tolerance: 70000 is out of range 0..65535"},
    {R"({"outbounds": [{"type": "selector", "tag": "g", "outbounds": ["d"], "default": "x"}, {"type": "direct", "tag": "d"}, {"type": "direct", "tag": "x"}]})",
     "outbounds[0].default: \"x\" is not a member of the group"},
    {R"({"outbounds": [{"type": "direct", "tag": "d", "detour": "ghost"}]})",
     "outbounds[0].detour: no outbound tagged \"ghost\""},
    {R"({"outbounds": [{"type": "direct", "tag": "d", "detour": "d"}]})",
     "outbounds[0]: circular reference through detours and groups: d -> d"},
    {R"({"outbounds": [{"type": "socks", "tag": "a", "server": "h", "server_port": 1, "detour": "b"},
                       {"type": "socks", "tag": "b", "server": "h", "server_port": 1, "detour": "a"}]})",
     "outbounds[0]: circular reference through detours and groups: a -> b -> a"},
    {R"({"outbounds": [{"type": "urltest", "tag": "g1", "outbounds": ["g2"]},
                       {"type": "selector", "tag": "g2", "outbounds": ["d", "g1"]},
                       {"type": "direct", "tag": "d"}]})",
     "outbounds[0]: circular reference through detours and groups: g1 -> g2 -> g1"},
    {R"({"outbounds": [{"type": "urltest", "tag": "g", "outbounds": ["p"]},
                       {"type": "socks", "tag": "p", "server": "h", "server_port": 1, "detour": "g"}]})",
     "outbounds[0]: circular reference through detours and groups: g -> p -> g"},
    {R"({"route": {"final": 3}})", "route.final: want a string, got a number"},
    {R"({"route": {"rules": {}}})", "route.rules: want an array, got an object"},
    {R"({"route": {"rules": [[]]}})", "route.rules[0]: want an object, got an array"},
    {R"({"route": {"rule_set": [1]}})", "route.rule_set[0]: want an object, got a number"},
    {R"({"route": {"geosite": "all"}})", "route.geosite: want an object, got a string"},
    {R"({"route": {"auto_detect_interface": "true"}})", "route.auto_detect_interface: want a boolean, got a string"},
    {R"({"route": {"default_mark": -5}})", "route.default_mark: -5 is out of range 0..4294967295"},
    {R"({"route": {"default_domain_resolver": "nope"}})", "route.default_domain_resolver: no DNS server tagged \"nope\""},
    {R"({"route": {"default_domain_resolver": ["x"]}})",
     "route.default_domain_resolver: want a string or an object, got an array"},
    {R"({"experimental": {"debug": true}})", "experimental.debug: want an object, got a boolean"},
    {R"({"experimental": {"cache_file": {"path": 1}}})", "experimental.cache_file.path: want a string, got a number"},
    {R"({"inbounds": {}})", "inbounds: want an array, got an object"},
    {R"({"log": 1E400})", "invalid JSON at line 1, column 13"},
};

// Each entry must fail with exactly its listed message. The table also covers parse positions,
// such as a number too large for a double (1E400) being reported as invalid JSON at the column
// after it.
TEST(SingboxOptions, HostileDocumentsFailNamingTheKeyPath) {
  for (const auto& b : kBad) {
    auto o = parseOptions(b.doc);
    // ASSERT ends the loop at the first document that loads by mistake, because o.error() would be
    // meaningless on success; the document is printed to identify it.
    ASSERT_FALSE(o) << b.doc;
    // The comparison is on the whole string, so rewording any loader message means updating its
    // row in kBad.
    EXPECT_EQ(o.error().text(), b.error) << b.doc;
  }
}

// The raw control byte spliced into the password string is invalid JSON, so the parse fails with
// the failure point inside the password value.
TEST(SingboxOptions, ErrorsNeverQuoteSecrets) {
  // A broken document whose bad token sits inside a password.
  auto o = parseOptions(R"({"outbounds": [{"type": "trojan", "password": "hunter2)" "\x01" R"("}]})");
  ASSERT_FALSE(o);
  // The message may give a line and column, but the password text must not appear anywhere in it.
  EXPECT_EQ(o.error().text().find("hunter2"), std::string::npos) << o.error().text();
}

}  // namespace
}  // namespace lumarin::singbox
