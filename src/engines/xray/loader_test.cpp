/*
 * Tests three stages on JSON text. loadConfig parses and validates the document, refusing
 * malformed input with a message that starts with the offending key path. Instance::create builds
 * handlers from a loaded config and refuses what this build cannot run. start then resolves tags
 * across routing, balancers and chains. Most checks are tables of Bad entries, each a document
 * paired with its exact error text. The last test adds a handler through outbounds()->addHandler
 * between create and start.
 */
#include "engines/xray/loader.h"

#include <gtest/gtest.h>

#include "base/async.h"
#include "engines/xray/carrier.h"
#include "engines/xray/instance.h"

namespace lumarin::xray {
namespace {

// Every section read at once, with unknown keys at every level around it.
TEST(Loader, ReadsEverySectionAndIgnoresUnknownKeys) {
  // The document mixes in keys nothing reads ("x-vendor", "stats", "extra", "unknown", "whatever")
  // and casing variants ("Shadowsocks", "Info", "Allow", "BitTorrent", "leastLoad"). It shows
  // unread keys are ignored and that names are normalized case-insensitively.
  auto c = loadConfig(R"({
    "inbounds": [{"port": 1080}], "stats": {}, "x-vendor": true,
    "log": {"access": "none", "error": "/tmp/e.log", "loglevel": "Info", "dnsLog": true, "extra": 1},
    "policy": {"levels": {"0": {"handshake": 60, "connIdle": 300, "bufferSize": 512, "statsUserUplink": true},
                          "7": {"uplinkOnly": 9}}},
    "outbounds": [
      {"tag": "ss", "protocol": "Shadowsocks", "unknown": [1],
       "settings": {"servers": [{"address": "127.0.0.1", "port": 8388, "method": "aes-128-gcm", "password": "p",
                                 "level": 7}]},
       "streamSettings": {"network": "raw", "security": "", "sockopt": {"dialerProxy": "direct", "mark": 5},
                          "wsSettings": {"path": "/ws", "headers": {"Host": "h", "X": ["a", "b"]}}},
       "mux": {"enabled": true, "concurrency": -1, "xudpProxyUDP443": "Allow"}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4", "redirect": "[::1]:53"}},
      {"tag": "v", "protocol": "vless", "proxySettings": {"tag": "ss"},
       "settings": {"vnext": [{"address": "v.test", "port": 443, "users": [{"id": "u", "flow": "f"}]}]}},
      {"protocol": "hysteria", "settings": {"whatever": {}}}
    ],
    "routing": {"domainStrategy": "ipifnonmatch",
                "rules": [{"type": "field", "network": "tcp,udp", "port": "53,1000-2000", "outboundTag": "direct",
                           "ruleTag": "r0"},
                          {"protocol": ["BitTorrent"], "balancerTag": "b", "inboundTag": ["in"]},
                          {"ip": ["10.0.0.0/8", "::1"], "domain": ["full:a.test"], "port": 443, "outboundTag": "ss"}],
                "balancers": [{"tag": "b", "selector": ["s", "v"], "fallbackTag": "direct",
                               "strategy": {"type": "leastLoad", "settings": {"expected": 2, "maxRTT": "1s"}}}]},
    "observatory": {"subjectSelector": ["s"], "probeURL": "http://127.0.0.1:1/generate_204", "probeInterval": "90s",
                    "enableConcurrency": true},
    "burstObservatory": {"subjectSelector": [], "pingConfig": {"destination": "http://x.test/", "interval": "24h",
                                                                "sampling": 1, "timeout": "5s"}},
    "dns": {"servers": ["1.1.1.1", {"address": "10.0.0.1", "port": 5353, "domains": ["d"]}],
            "hosts": {"A.test": "10.1.1.1", "b.test": ["a.test"]}, "queryStrategy": "UseIPv4"}
  })");
  // The error text is printed so a failed parse shows its reason.
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->log.loglevel, "info");
  EXPECT_EQ(c->log.error, "/tmp/e.log");
  EXPECT_EQ(c->level(0).handshake, 60u);
  // bufferSize 512 is stored as a KiB count.
  EXPECT_EQ(c->level(0).bufferSizeKiB, 512);
  EXPECT_EQ(c->level(7).uplinkOnly, 9u);
  EXPECT_EQ(c->level(7).connIdle, 300u);  // a default

  ASSERT_EQ(c->outbounds.size(), 4u);
  const auto& ss = c->outbounds[0];
  // "Shadowsocks" is lowercased by loadOutbound. Level 7 comes from the server entry's "level"
  // key.
  EXPECT_EQ(ss.protocol, "shadowsocks");
  EXPECT_EQ(ss.level, 7u);
  const auto& sss = std::get<ShadowsocksSettings>(ss.settings);
  EXPECT_EQ(sss.server.address, "127.0.0.1");
  EXPECT_EQ(sss.server.port, 8388);
  // "raw" folds to "tcp" and the empty security string to "none".
  EXPECT_EQ(ss.stream.network, "tcp");
  EXPECT_EQ(ss.stream.security, "none");
  // With no proxySettings, the via tag comes from sockopt.dialerProxy. outbounds[2] below takes
  // "ss" from proxySettings instead.
  EXPECT_EQ(ss.viaTag(), "direct");
  // Three headers come from "Host" plus the two values listed for "X", so each list value counts
  // separately.
  EXPECT_EQ(ss.stream.ws.headers.size(), 3u);
  EXPECT_TRUE(ss.mux.enabled);
  // -1 is kept; only 0 is swapped for the default 8.
  EXPECT_EQ(ss.mux.concurrency, -1);
  EXPECT_EQ(ss.mux.xudpProxyUDP443, "allow");
  const auto& fr = std::get<FreedomSettings>(c->outbounds[1].settings);
  ASSERT_TRUE(fr.redirect);
  // The bracketed IPv6 redirect loses its brackets: host "::1", port 53.
  EXPECT_EQ(fr.redirect->address, "::1");
  EXPECT_EQ(fr.redirect->port, 53);
  EXPECT_EQ(c->outbounds[2].viaTag(), "ss");
  EXPECT_EQ(std::get<VlessSettings>(c->outbounds[2].settings).flow, "f");
  // hysteria loads with UnspokenSettings and its settings are never read; building it fails, as
  // the next test shows.
  EXPECT_TRUE(std::holds_alternative<UnspokenSettings>(c->outbounds[3].settings));

  // Routing's strategy comes back in a canonical mixed case, unlike the outbound domain
  // strategies, which keep their spelling.
  EXPECT_EQ(c->routing.domainStrategy, "IPIfNonMatch");
  ASSERT_EQ(c->routing.rules.size(), 3u);
  // "tcp,udp" is split on commas. "53,1000-2000" yields two port entries, the second spanning 1000
  // to 2000.
  EXPECT_EQ(c->routing.rules[0].networks, (std::vector<std::string>{"tcp", "udp"}));
  ASSERT_EQ(c->routing.rules[0].ports.size(), 2u);
  EXPECT_EQ(c->routing.rules[0].ports[1].from, 1000);
  EXPECT_EQ(c->routing.rules[0].ports[1].to, 2000);
  EXPECT_EQ(c->routing.rules[1].protocols, (std::vector<std::string>{"bittorrent"}));
  EXPECT_TRUE(c->routing.rules[1].inboundOnly);
  // One CIDR and one bare address give two IP entries.
  EXPECT_EQ(c->routing.rules[2].ips.size(), 2u);
  const auto& b = c->routing.balancers.at(0);
  // The strategy type is lowercased, and the duration strings "1s", "90s" and "24h" are parsed
  // into durations.
  EXPECT_EQ(b.strategy, "leastload");
  EXPECT_EQ(b.expected, 2u);
  EXPECT_EQ(b.maxRTT, 1s);
  ASSERT_TRUE(c->observatory);
  EXPECT_EQ(c->observatory->probeInterval, 90s);
  ASSERT_TRUE(c->burstObservatory);
  EXPECT_EQ(c->burstObservatory->interval, 24h);
  EXPECT_EQ(c->dns.servers.size(), 2u);
  // Host keys are lowercased, so "A.test" is found as "a.test", and a single address becomes a
  // one-item list.
  EXPECT_EQ(c->dns.hosts.at("a.test"), (std::vector<std::string>{"10.1.1.1"}));
}

// One table row: a JSON document and the exact error text expected for it.
struct Bad {
  const char* doc;
  const char* error;
};

// A malformed known section fails the whole load with the key path.
TEST(Loader, RefusesMalformedDocumentsNamingTheKeyPath) {
  // Every document fails at exactly one point. The text is the key path, a colon, and the reason.
  // Paths join object keys with dots and list items with [i], and the root is called "the
  // document". Duplicate-tag rows name the earlier holder. The circular chains mix
  // proxySettings.tag with sockopt.dialerProxy, and a tag naming itself counts too.
  const Bad cases[] = {
      {R"([])", "the document: want an object, got array"},
      {R"({"log": 1})", "log: want an object, got number"},
      {R"({"log": {"access": 5}})", "log.access: want a string, got number"},
      {R"({"log": {"loglevel": "loud"}})", R"(log.loglevel: unknown log level "loud")"},
      {R"({"log": {"dnsLog": "yes"}})", "log.dnsLog: want a boolean, got string"},
      {R"({"policy": {"levels": []}})", "policy.levels: want an object, got array"},
      {R"({"policy": {"levels": {"x": {}}}})", "policy.levels.x: a level is a whole number 0..4294967295"},
      {R"({"policy": {"levels": {"0": 3}}})", "policy.levels.0: want an object, got number"},
      {R"({"policy": {"levels": {"0": {"handshake": -1}}}})", "policy.levels.0.handshake: -1 is out of range 0..4294967295"},
      {R"({"policy": {"levels": {"0": {"connIdle": 1.5}}}})", "policy.levels.0.connIdle: want a whole number, got number"},
      {R"({"outbounds": {}})", "outbounds: want a list, got object"},
      {R"({"outbounds": [1]})", "outbounds[0]: want an object, got number"},
      {R"({"outbounds": [{}]})", "outbounds[0].protocol: an outbound needs a protocol"},
      {R"({"outbounds": [{"protocol": "foo"}]})", R"(outbounds[0].protocol: unknown protocol "foo")"},
      {R"({"outbounds": [{"protocol": "freedom", "tag": 7}]})", "outbounds[0].tag: want a string, got number"},
      {R"({"outbounds": [{"protocol": "freedom", "tag": "a"}, {"protocol": "blackhole", "tag": "a"}]})",
       R"(outbounds[1].tag: "a" is used by outbounds[0] too)"},
      {R"({"outbounds": [{"protocol": "freedom", "settings": []}]})", "outbounds[0].settings: want an object, got array"},
      {R"({"outbounds": [{"protocol": "freedom", "settings": {"redirect": "nowhere"}}]})",
       R"(outbounds[0].settings.redirect: "nowhere" is not host:port)"},
      {R"({"outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "Guess"}}]})",
       R"(outbounds[0].settings.domainStrategy: unknown domain strategy "Guess")"},
      {R"({"outbounds": [{"protocol": "blackhole", "settings": {"response": {"type": "teapot"}}}]})",
       R"(outbounds[0].settings.response.type: unknown response type "teapot")"},
      {R"({"outbounds": [{"protocol": "shadowsocks", "settings": {}}]})",
       "outbounds[0].settings.servers: needs at least one server"},
      {R"({"outbounds": [{"protocol": "shadowsocks", "settings": {"servers": ["x"]}}]})",
       "outbounds[0].settings.servers[0]: want an object, got string"},
      {R"({"outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [{"address": "h", "port": "8388"}]}}]})",
       "outbounds[0].settings.servers[0].port: want a whole number, got string"},
      {R"({"outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [{"address": "h", "port": 70000}]}}]})",
       "outbounds[0].settings.servers[0].port: 70000 is out of range 0..65535"},
      {R"({"outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [{"address": "h", "port": 1}]}}]})",
       "outbounds[0].settings.servers[0].method: a Shadowsocks server needs a method"},
      {R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 1, "users": [{}]}]}}]})",
       "outbounds[0].settings.vnext[0].users[0].id: a VLESS user needs an id"},
      {R"({"outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "h", "port": 1, "users": []}]}}]})",
       "outbounds[0].settings.vnext[0].users: needs at least one user"},
      {R"({"outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "", "port": 1}]}}]})",
       "outbounds[0].settings.servers[0].address: a server needs an address"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"network": "carrier-pigeon"}}]})",
       R"(outbounds[0].streamSettings.network: unknown network "carrier-pigeon")"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"security": "rot13"}}]})",
       R"(outbounds[0].streamSettings.security: unknown security "rot13")"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"wsSettings": {"path": 1}}}]})",
       "outbounds[0].streamSettings.wsSettings.path: want a string, got number"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"wsSettings": {"headers": {"X": 1}}}}]})",
       "outbounds[0].streamSettings.wsSettings.headers.X: want a string or a list of strings, got number"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"tlsSettings": {"alpn": 2}}}]})",
       "outbounds[0].streamSettings.tlsSettings.alpn: want a list of strings or a comma-separated string, got number"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"sockopt": {"dialerProxy": []}}}]})",
       "outbounds[0].streamSettings.sockopt.dialerProxy: want a string, got array"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"tcpSettings": {"header": {"type": "srtp"}}}}]})",
       R"(outbounds[0].streamSettings.tcpSettings.header.type: unknown header type "srtp")"},
      {R"({"outbounds": [{"protocol": "freedom", "mux": {"enabled": "true"}}]})", "outbounds[0].mux.enabled: want a boolean, got string"},
      {R"({"outbounds": [{"protocol": "freedom", "proxySettings": {"tag": false}}]})",
       "outbounds[0].proxySettings.tag: want a string, got boolean"},
      {R"({"outbounds": [{"tag": "a", "protocol": "blackhole", "proxySettings": {"tag": "b"}},
                         {"tag": "b", "protocol": "blackhole", "streamSettings": {"sockopt": {"dialerProxy": "a"}}}]})",
       "outbounds[0]: the chain a -> b -> a is circular"},
      {R"({"outbounds": [{"tag": "a", "protocol": "blackhole", "proxySettings": {"tag": "a"}}]})",
       "outbounds[0]: the chain a -> a is circular"},
      {R"({"routing": []})", "routing: want an object, got array"},
      {R"({"routing": {"domainStrategy": "Sometimes"}})", R"(routing.domainStrategy: unknown domain strategy "Sometimes")"},
      {R"({"routing": {"rules": {}}})", "routing.rules: want a list, got object"},
      {R"({"routing": {"rules": [{}]}})", "routing.rules[0]: neither outboundTag nor balancerTag is set"},
      {R"({"routing": {"rules": [{"type": "chain", "outboundTag": "a"}]}})", R"(routing.rules[0].type: unknown rule type "chain")"},
      {R"({"routing": {"rules": [{"network": "icmp", "outboundTag": "a"}]}})", R"(routing.rules[0].network: unknown network "icmp")"},
      {R"({"routing": {"rules": [{"network": 6, "outboundTag": "a"}]}})",
       "routing.rules[0].network: want a list of strings or a comma-separated string, got number"},
      {R"({"routing": {"rules": [{"port": "70000", "outboundTag": "a"}]}})",
       R"(routing.rules[0].port: "70000" is not a port or a range of ports)"},
      {R"({"routing": {"rules": [{"port": "1-2,,3", "outboundTag": "a"}]}})",
       R"(routing.rules[0].port: "1-2,,3" is not a port or a range of ports)"},
      {R"({"routing": {"rules": [{"port": "env:PORT", "outboundTag": "a"}]}})",
       R"(routing.rules[0].port: "env:PORT": ports from the environment are not read)"},
      {R"({"routing": {"rules": [{"port": true, "outboundTag": "a"}]}})",
       R"(routing.rules[0].port: want a port number or a text like "80,443,1000-2000", got boolean)"},
      {R"({"routing": {"rules": [{"balancerTag": "nope"}]}})", R"(routing.rules[0].balancerTag: no balancer tagged "nope")"},
      {R"({"routing": {"rules": [{"ip": ["geoip:cn"], "outboundTag": "a"}]}})",
       R"(routing.rules[0].ip: "geoip:cn" needs a geo database this build does not ship)"},
      {R"({"routing": {"rules": [{"ip": ["10.0.0.0/33"], "outboundTag": "a"}]}})",
       R"(routing.rules[0].ip: "10.0.0.0/33": prefix longer than 32)"},
      {R"({"routing": {"rules": [{"domain": ["regexp:.*"], "outboundTag": "a"}]}})",
       R"(routing.rules[0].domain: "regexp:.*": regular-expression domains are not supported by this build)"},
      {R"({"routing": {"balancers": [{"selector": ["a"]}]}})", "routing.balancers[0].tag: a balancer needs a tag"},
      {R"({"routing": {"balancers": [{"tag": "b"}]}})",
       "routing.balancers[0].selector: a balancer needs at least one selector prefix"},
      {R"({"routing": {"balancers": [{"tag": "b", "selector": "a"}]}})",
       "routing.balancers[0].selector: want a list of strings, got string"},
      {R"({"routing": {"balancers": [{"tag": "b", "selector": ["a"], "strategy": {"type": "fastest"}}]}})",
       R"(routing.balancers[0].strategy.type: unknown balancing strategy "fastest")"},
      {R"({"routing": {"balancers": [{"tag": "b", "selector": ["a"], "strategy": {"settings": {"expected": "2"}}}]}})",
       "routing.balancers[0].strategy.settings.expected: want a whole number, got string"},
      {R"({"routing": {"balancers": [{"tag": "b", "selector": ["a"]}, {"tag": "b", "selector": ["c"]}]}})",
       R"(routing.balancers[1].tag: "b" is used by routing.balancers[0] too)"},
      {R"({"observatory": {"probeURL": "ftp://x/"}})", R"(observatory.probeURL: "ftp://x/" is not an http or https URL)"},
      {R"({"observatory": {"probeInterval": "soon"}})", R"(observatory.probeInterval: time: invalid duration "soon")"},
      {R"({"observatory": {"probeInterval": "10ms"}})", "observatory.probeInterval: shorter than 1s"},
      {R"({"observatory": {"subjectSelector": "a"}})", "observatory.subjectSelector: want a list of strings, got string"},
      {R"({"observatory": {"enableConcurrency": 1}})", "observatory.enableConcurrency: want a boolean, got number"},
      {R"({"burstObservatory": {"pingConfig": 3}})", "burstObservatory.pingConfig: want an object, got number"},
      {R"({"burstObservatory": {"pingConfig": {"sampling": -1}}})",
       "burstObservatory.pingConfig.sampling: -1 is out of range 0..1000"},
      {R"({"burstObservatory": {"pingConfig": {"timeout": {}}}})", "burstObservatory.pingConfig.timeout: want a duration, got object"},
      {R"({"dns": {"servers": [1]}})", "dns.servers[0]: want a string or an object, got number"},
      {R"({"dns": {"hosts": {"a.test": 1}}})", "dns.hosts.a.test: want a string or a list of strings, got number"},
      {R"({"dns": {"queryStrategy": "UseIPv5"}})", R"(dns.queryStrategy: unknown query strategy "UseIPv5")"},
  };
  // SCOPED_TRACE adds the document to every failure in this iteration. ASSERT_FALSE returns from
  // the test on an unexpected success, so error() is never read from a good result, though later
  // cases then go unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = loadConfig(c.doc);
    ASSERT_FALSE(r) << "loaded";
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Truncated, empty, value-less, misspelled-literal and doubled documents fail before any key is
  // read. Only the "invalid JSON: " prefix is pinned, not the text after it.
  for (const char* junk : {"{", "", "{\"log\": }", "nul", "{} {}"}) {
    auto r = loadConfig(junk);
    ASSERT_FALSE(r) << junk;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON: ")) << r.error().text();
  }
}

// What is parsed but not spoken fails when the outbound is built, naming
// the protocol or layer; what depends on every handler fails at start.
TEST(Loader, BuildAndStartRefuseWhatCannotRun) {
  // Each document loads (checked at 589) and fails in Instance::create. Tagged outbounds are named
  // as outbound "tag", untagged ones by position, as in outbounds[0]. Rows cover an unspoken
  // protocol, a 2022 method and an unknown cipher, xhttp, grpc and reality, freedom with
  // proxySettings, vless flow and encryption, a 45-byte id against the 1-30 name limit, non-zero
  // alterId, a vmess security loadVmess stored untouched, and trojan with mux.
  const Bad buildCases[] = {
      {R"({"outbounds": [{"tag": "h", "protocol": "hysteria"}]})",
       R"(outbound "h": protocol hysteria is not supported by this build)"},
      {R"({"outbounds": [{"protocol": "wireguard"}]})", "outbounds[0]: protocol wireguard is not supported by this build"},
      {R"({"outbounds": [{"tag": "s", "protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1",
          "port": 1, "method": "2022-blake3-aes-128-gcm", "password": "x"}]}}]})",
       R"(outbound "s": protocol shadowsocks/2022-blake3-aes-128-gcm is not supported by this build)"},
      {R"({"outbounds": [{"tag": "s", "protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1",
          "port": 1, "method": "rc4-md5", "password": "x"}]}}]})",
       R"(outbound "s": shadowsocks: unsupported cipher rc4-md5)"},
      {R"({"outbounds": [{"tag": "s", "protocol": "shadowsocks", "streamSettings": {"network": "xhttp"},
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "method": "aes-128-gcm", "password": "x"}]}}]})",
       R"(outbound "s": protocol xhttp is not supported by this build)"},
      {R"({"outbounds": [{"tag": "s", "protocol": "shadowsocks", "streamSettings": {"network": "grpc"},
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "method": "aes-128-gcm", "password": "x"}]}}]})",
       R"(outbound "s": protocol grpc is not supported by this build)"},
      {R"({"outbounds": [{"tag": "s", "protocol": "shadowsocks", "streamSettings": {"security": "reality"},
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "method": "aes-128-gcm", "password": "x"}]}}]})",
       R"(outbound "s": protocol reality is not supported by this build)"},
      {R"({"outbounds": [{"tag": "d", "protocol": "freedom", "proxySettings": {"tag": "x"}}, {"tag": "x", "protocol": "blackhole"}]})",
       R"(outbound "d": freedom dials directly and cannot go through "x")"},
      {R"({"outbounds": [{"tag": "v", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 1,
          "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision"}]}]}}]})",
       R"(outbound "v": protocol vless/xtls-rprx-vision is not supported by this build)"},
      {R"({"outbounds": [{"tag": "v", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 1,
          "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "mlkem768x25519plus"}]}]}}]})",
       R"(outbound "v": protocol vless/encryption mlkem768x25519plus is not supported by this build)"},
      {R"({"outbounds": [{"tag": "v", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 1,
          "users": [{"id": "this id is far too long to be a name-based id"}]}]}}]})",
       R"(outbound "v": vless: invalid user id: not a UUID, and 45 bytes is outside 1-30 for a name)"},
      {R"({"outbounds": [{"tag": "m", "protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": 1,
          "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "alterId": 4}]}]}}]})",
       R"(outbound "m": protocol vmess/alterId 4 (only AEAD, alterId 0) is not supported by this build)"},
      {R"({"outbounds": [{"tag": "m", "protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": 1,
          "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "security": "rot13"}]}]}}]})",
       R"(outbound "m": vmess: unknown security "rot13")"},
      {R"({"outbounds": [{"tag": "t", "protocol": "trojan", "mux": {"enabled": true},
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "password": "x"}]}}]})",
       R"(outbound "t": protocol trojan/mux is not supported by this build)"},
  };
  for (const auto& c : buildCases) {
    SCOPED_TRACE(c.doc);
    auto cfg = loadConfig(c.doc);
    ASSERT_TRUE(cfg) << cfg.error().text();
    auto inst = Instance::create(*cfg);
    ASSERT_FALSE(inst) << "built";
    EXPECT_EQ(inst.error().text(), c.error);
    // The error's class must match its wording. Texts saying "not supported by this build" must be
    // notSupportedByBuildError, and others, such as "unsupported cipher rc4-md5" or "unknown
    // security", must not.
    bool unspoken = inst.error().text().find("not supported by this build") != std::string::npos;
    EXPECT_EQ(is(inst.error(), notSupportedByBuildError()), unspoken);
  }

  // These load and build, then fail in start, where tags are resolved. Router errors carry a
  // "router: " prefix before the key path. A balancer lists every selector prefix that matched no
  // tag. An outbound whose proxySettings tag names nothing fails by its own tag.
  const Bad startCases[] = {
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"port": 53, "outboundTag": "nope"}]}})",
       R"(router: routing.rules[0].outboundTag: no outbound tagged "nope")"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}],
          "routing": {"balancers": [{"tag": "b", "selector": ["zz", "yy"]}]}})",
       R"(router: routing.balancers[0]: balancer "b" has no member: no outbound tag begins with "zz", "yy")"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}],
          "routing": {"balancers": [{"tag": "b", "selector": ["a"], "fallbackTag": "gone"}]}})",
       R"(router: routing.balancers[0].fallbackTag: no outbound tagged "gone")"},
      {R"({"outbounds": [{"tag": "s", "protocol": "shadowsocks", "proxySettings": {"tag": "hop"},
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "method": "aes-128-gcm", "password": "x"}]}}]})",
       R"(outbound "s": the outbound "hop" it dials through is not there)"},
  };
  for (const auto& c : startCases) {
    SCOPED_TRACE(c.doc);
    auto cfg = loadConfig(c.doc);
    ASSERT_TRUE(cfg) << cfg.error().text();
    auto inst = Instance::create(*cfg);
    ASSERT_TRUE(inst) << inst.error().text();
    // closeBlocking follows each start whether it failed or not.
    Error e = (*inst)->start();
    EXPECT_EQ(e.text(), c.error);
    (*inst)->closeBlocking();
  }
}

// A rule may name an outbound the client adds before the start; the
// client's blackhole tag needs no outbound at all.
TEST(Loader, ClientHandlersSatisfyTagsAtStart) {
  // Rule 1 targets "leg-awg", which no outbound in the document has. The balancer's "leg-" prefix
  // also matches nothing until a handler with that tag is added.
  auto cfg = loadConfig(R"({"outbounds": [{"tag": "a", "protocol": "freedom"}],
      "routing": {"rules": [{"port": 1, "outboundTag": "leg-awg"}, {"port": 2, "outboundTag": "zq-hole"}],
                  "balancers": [{"tag": "b", "selector": ["leg-"]}]}})");
  ASSERT_TRUE(cfg);
  auto inst = Instance::create(*cfg);
  ASSERT_TRUE(inst);
  // A minimal handler under the tag "leg-awg". start and close succeed doing nothing, and dispatch
  // interrupts the link at once, so traffic routed to it ends immediately.
  class Mine final : public OutboundHandler {
   public:
    const std::string& tag() const override { return tag_; }
    Error start() override { return {}; }
    Error close() override { return {}; }
    Task<void> dispatch(Context, Destination, Link link) override {
      link.interrupt();
      co_return;
    }
    std::string tag_ = "leg-awg";
  };
  // An Error tests true when it holds a failure, so this expects start to fail while "leg-awg"
  // names nothing.
  EXPECT_TRUE((*inst)->start());  // before the handler exists
  // A fresh instance from the same config gets the handler before start. addHandler's Error is
  // false on success, after which rule 1 and the "leg-" balancer both resolve to Mine and start
  // succeeds.
  auto inst2 = Instance::create(*cfg);
  ASSERT_TRUE(inst2);
  ASSERT_FALSE((*inst2)->outbounds()->addHandler(std::make_shared<Mine>()));
  Error e = (*inst2)->start();
  EXPECT_FALSE(e) << e.text();
  (*inst)->closeBlocking();
  (*inst2)->closeBlocking();
}

}  // namespace
}  // namespace lumarin::xray
