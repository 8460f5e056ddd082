// Whole served documents through normalization, with the normalized
// document and the notes written out by hand.
#include <gtest/gtest.h>

#include "configyaml/yaml_reader.h"
#include "lumarin/config/xray/norm_test_util.h"

namespace lumarin::config {
namespace {

using configyaml::ConfigNode;
using testing::normalize;
using testing::normalizedTree;

const std::string kProbe = kXrayProbeURL;
const std::string kLevel = R"({"handshake":60,"connIdle":300,"uplinkOnly":300,"downlinkOnly":300,"bufferSize":512})";
const std::string kLog = R"({"access":"none","dnsLog":false,"error":"none","loglevel":"warning"})";

struct Document {
  std::string name;
  std::string served;
  std::string want;
  std::vector<std::string> wantNotes;
};

std::vector<Document> documents() {
  std::vector<Document> docs;
  docs.push_back({"multi-outbound with a balancer",
                  R"({
  "log": {"loglevel": "info"},
  "outbounds": [
    {"tag": "proxy-a", "protocol": "vless",
     "settings": {"vnext": [{"address": "a.example.net", "port": 443, "users": [{"id": "11111111-1111-1111-1111-111111111111",
        "encryption": "none", "flow": "xtls-rprx-vision", "level": 0}]}]},
     "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "a.example.net", "fingerprint": "chrome"}}},
    {"tag": "proxy-b", "protocol": "trojan", "settings": {"servers": [{"address": "198.51.100.7", "port": 8443, "password": "pw", "level": 1}]},
     "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ws", "headers": {"Host": "b.example.net"}}}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "balancers": [{"tag": "pool", "selector": ["proxy-"], "strategy": {"type": "leastPing"}}],
    "rules": [
      {"type": "field", "network": "tcp,udp", "balancerTag": "pool"},
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "domain": ["example.org"], "outboundTag": "block"},
      {"type": "field", "port": "53", "network": "udp", "outboundTag": "direct"}
    ]
  },
  "dns": {"servers": ["1.1.1.1"]}
})",
                  R"({
  "log": )" + kLog + R"(,
  "outbounds": [
    {"tag": "proxy-a", "protocol": "vless",
     "settings": {"vnext": [{"address": "a.example.net", "port": 443, "users": [{"id": "11111111-1111-1111-1111-111111111111",
        "encryption": "none", "flow": "xtls-rprx-vision", "level": 0}]}]},
     "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "a.example.net", "fingerprint": "chrome"}}},
    {"tag": "proxy-b", "protocol": "trojan", "settings": {"servers": [{"address": "198.51.100.7", "port": 8443, "password": "pw", "level": 1}]},
     "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ws", "headers": {"Host": "b.example.net"}}}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "balancers": [{"tag": "pool", "selector": ["proxy-"], "strategy": {"type": "leastPing"}}],
    "rules": [{"type": "field", "network": "tcp,udp", "balancerTag": "pool"}]
  },
  "dns": {"servers": ["1.1.1.1"]},
  "observatory": {"subjectSelector": ["proxy-"], "probeURL": ")" +
                      kProbe + R"(", "probeInterval": "90s", "enableConcurrency": true},
  "policy": {"levels": {"0": )" +
                      kLevel + R"(, "1": )" + kLevel + R"(}}
})",
                  {"dropped 1 routing rule(s) referencing geoip/geosite/ext files (the client does not ship the geo "
                   "databases; such a rule fails the whole config parse)",
                   "dropped 1 routing rule(s) that select by host (domain/ip/source): in-tunnel host routing is the "
                   "app's split-tunnel job, not the core's — balancers, domainStrategy and network/port/protocol rules "
                   "are kept",
                   "DNS guard: dropped 1 and narrowed 0 routing rule(s) that could send DNS (port 53 / protocol dns) "
                   "outside the tunnel to direct — DNS follows the next rule or the default route now; everything else "
                   "such a rule matched still goes where it was sent",
                   "added the observatory the 1 balancer(s) require (subjects [proxy-], " + kProbe +
                       " every 90s) — Xray refuses to start a balancer without one",
                   "routing has 1 rule(s) and 1 balancer(s): firstHop and the route line describe outbounds[0] (Xray's "
                   "default route), which may not be the outbound a rule/balancer picks"}});

  docs.push_back({"XHTTP and REALITY",
                  R"({
  "outbounds": [
    {"tag": "xh-reality", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.10", "port": 443, "users": [{"id": "u1", "encryption": "none"}]}]},
     "streamSettings": {"network": "xhttp", "security": "reality",
        "realitySettings": {"serverName": "www.example.com", "publicKey": "pk", "shortId": "ab", "fingerprint": "chrome"},
        "xhttpSettings": {"path": "/x", "mode": "auto", "extra": {"xmux": {"hKeepAlivePeriod": -1, "maxConcurrency": "16-32"}}}},
     "mux": {"enabled": true, "concurrency": 8, "xudpConcurrency": 16}},
    {"tag": "xh-tls", "protocol": "vless",
     "settings": {"vnext": [{"address": "cdn.example.com", "port": 443, "users": [{"id": "u2", "encryption": "none"}]}]},
     "streamSettings": {"network": "splithttp", "security": "tls",
        "tlsSettings": {"serverName": "cdn.example.com", "alpn": ["h3"], "fingerprint": "randomized"},
        "splithttpSettings": {"path": "/s", "scMaxEachPostBytes": "500000-2000000",
           "downloadSettings": {"address": "", "port": 443, "network": "xhttp"}}}},
    {"tag": "xh-one", "protocol": "vless",
     "settings": {"vnext": [{"address": "one.example.com", "port": 443, "users": [{"id": "u3", "encryption": "none"}]}]},
     "streamSettings": {"network": "xhttp", "security": "tls", "tlsSettings": {"serverName": "one.example.com", "alpn": "http/1.1"},
        "xhttpSettings": {"mode": "stream-one", "uplinkHTTPMethod": "get", "extra": {"uplinkDataPlacement": "header",
           "downloadSettings": {"address": "dl.example.com", "port": 443, "network": "xhttp", "security": "tls"}}}}}
  ]
})",
                  R"({
  "log": )" + kLog + R"(,
  "outbounds": [
    {"tag": "xh-reality", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.10", "port": 443, "users": [{"id": "u1", "encryption": "none"}]}]},
     "streamSettings": {"network": "xhttp", "security": "reality",
        "realitySettings": {"serverName": "www.example.com", "publicKey": "pk", "shortId": "ab", "fingerprint": "chrome"},
        "xhttpSettings": {"path": "/x", "mode": "auto", "extra": {"xmux": {"maxConcurrency": "16-32"}}}},
     "mux": {"enabled": true, "concurrency": -1, "xudpConcurrency": 16}},
    {"tag": "xh-tls", "protocol": "vless",
     "settings": {"vnext": [{"address": "cdn.example.com", "port": 443, "users": [{"id": "u2", "encryption": "none"}]}]},
     "streamSettings": {"network": "splithttp", "security": "tls",
        "tlsSettings": {"serverName": "cdn.example.com", "fingerprint": "randomized"},
        "splithttpSettings": {"path": "/s", "scMaxEachPostBytes": 65536}}},
    {"tag": "xh-one", "protocol": "vless",
     "settings": {"vnext": [{"address": "one.example.com", "port": 443, "users": [{"id": "u3", "encryption": "none"}]}]},
     "streamSettings": {"network": "xhttp", "security": "tls", "tlsSettings": {"serverName": "one.example.com", "alpn": "http/1.1"},
        "xhttpSettings": {"mode": "stream-one", "extra": {}}}}
  ],
  "policy": {"levels": {"0": )" +
                      kLevel + R"(}}
})",
                  {"dropped an addressless downloadSettings: splithttp dials the download leg's destination unchecked, "
                   "so it is a deterministic process abort on the first XHTTP dial",
                   "capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream buffers that "
                   "much uplink (1 MB by default = 8-15 MiB of heap per uploading stream)",
                   "mux on 1 XHTTP outbound(s) (xh-reality) set to concurrency -1 (XUDP-only): the Xray server allows "
                   "only UDP inside Mux.Cool over XHTTP and closes the mux session on the first TCP stream; TCP rides "
                   "one XHTTP stream per flow (xmux), xudpConcurrency is kept",
                   "dropped a negative xmux.hKeepAlivePeriod on 1 XHTTP leg(s) (xh-reality): it switches the HTTP/2 "
                   "PING off, the only thing that finds a pooled connection that died silently (measured: no recovery "
                   "in 100 s); the transport's default period applies",
                   "XHTTP over HTTP/3 is not run by this build: its QUIC connections are never closed and do not carry "
                   "the browser-shaped ClientHello, so alpn h3 was dropped and 1 XHTTP leg(s) (xh-tls) run HTTP/2 over "
                   "TCP to the same address; an h3-only server refuses that with an ordinary dial error",
                   "dropped uplinkDataPlacement header / cookie on 1 XHTTP leg(s) (xh-one): outside packet-up Xray "
                   "refuses the whole outbound for it; the uplink of stream-one / stream-up is the request body",
                   "dropped uplinkHTTPMethod GET on 1 XHTTP leg(s) (xh-one): outside packet-up Xray refuses the whole "
                   "outbound for it; the stream uplink is POSTed, Xray's default",
                   "dropped downloadSettings on 1 XHTTP leg(s) (xh-one) in mode stream-one: Xray refuses the whole "
                   "outbound for it; stream-one carries both directions in one request to the leg's own address",
                   "1 XHTTP leg(s) (xh-one) ask for HTTP/1.1 with alpn, but the browser-shaped ClientHello still "
                   "offers h2, so a server that speaks HTTP/2 selects it and every flow of the leg hangs; serve no "
                   "alpn, or h2 alone",
                   "outbound \"xh-tls\" uses fingerprint:\"randomized\" — Xray's `random` picks a 2021-2023 parrot "
                   "(zero-population JA4); name a concrete modern one (firefox/safari/chrome)"}});

  docs.push_back({"Hysteria",
                  R"({
  "outbounds": [
    {"tag": "hy2", "protocol": "hysteria",
     "settings": {"version": 2, "address": "192.0.2.5", "port": 8443},
     "streamSettings": {"network": "hysteria", "security": "tls", "tlsSettings": {"serverName": "hy.example.net", "alpn": ["h3"]},
        "hysteriaSettings": {"version": 2, "auth": "secret", "congestion": "cubic", "up": "50 mbps", "down": "200 mbps",
           "udphop": {"port": "20000-30000", "interval": 3}},
        "finalmask": {"udp": [{"type": "salamander", "settings": {"password": "obfs"}}],
           "quicParams": {"brutalDown": "100 mbps", "maxIncomingStreams": 4, "maxIdleTimeout": null, "debug": true}}},
     "mux": {"enabled": true, "concurrency": 4}},
    {"tag": "hy2-chained", "protocol": "hysteria",
     "settings": {"version": 2, "address": "192.0.2.6", "port": 443},
     "streamSettings": {"network": "hysteria", "sockopt": {"dialerProxy": "hy2"},
        "finalmask": {"quicParams": {"udpHop": {"ports": "1000-2000", "interval": 10}, "keepAlivePeriod": 90}}}},
    {"tag": "direct", "protocol": "freedom"}
  ]
})",
                  R"({
  "log": )" + kLog + R"(,
  "outbounds": [
    {"tag": "hy2", "protocol": "hysteria",
     "settings": {"version": 2, "address": "192.0.2.5", "port": 8443},
     "streamSettings": {"network": "hysteria", "security": "tls", "tlsSettings": {"serverName": "hy.example.net", "alpn": ["h3"]},
        "hysteriaSettings": {"version": 2, "auth": "secret"},
        "finalmask": {"udp": [{"type": "salamander", "settings": {"password": "obfs"}}],
           "quicParams": {"brutalDown": "100 mbps", "maxIncomingStreams": 8, "congestion": "reno", "brutalUp": "50 mbps",
              "udpHop": {"ports": "20000-30000", "interval": 5}, "keepAlivePeriod": 10, "disablePathMTUDiscovery": true}}}},
    {"tag": "hy2-chained", "protocol": "hysteria",
     "settings": {"version": 2, "address": "192.0.2.6", "port": 443},
     "streamSettings": {"network": "hysteria", "sockopt": {"dialerProxy": "hy2"},
        "finalmask": {"quicParams": {"keepAlivePeriod": 60}}}},
    {"tag": "direct", "protocol": "freedom"}
  ],
  "policy": {"levels": {"0": )" +
                      kLevel + R"(}}
})",
                  {"outbound \"hy2\": legacy hysteriaSettings.congestion \"cubic\" is not a congestion control Xray "
                   "knows; using reno, as Xray 26.2.6 did",
                   "outbound \"hy2\": moved legacy hysteriaSettings key(s) into finalmask.quicParams "
                   "(congestion->congestion, up->brutalUp, udphop->udpHop) — Xray >= 26.3.23 no longer reads them "
                   "there",
                   "outbound \"hy2\": dropped legacy hysteriaSettings key(s) down: finalmask.quicParams already sets "
                   "them",
                   "removed 1 finalmask.quicParams.debug flag(s): it sets process-wide HYSTERIA_*_DEBUG env vars and "
                   "prints congestion internals to stdout",
                   "dropped mux on 1 hysteria outbound(s) (hy2): the mux rides one stream to a pseudo-destination that "
                   "a Hysteria2 server other than Xray's own dials as a real host, so every muxed flow of the leg "
                   "failed; QUIC multiplexes the streams itself",
                   "dropped finalmask.quicParams.udpHop on 1 hysteria outbound(s) (hy2-chained): the outbound dials "
                   "through another outbound, where Xray refuses to hop (\"udphop requires being at the outermost "
                   "level\") and every dial of the leg failed",
                   "set finalmask.quicParams.keepAlivePeriod to 10 s on 1 hysteria outbound(s) (hy2) that served none: "
                   "Xray sends no QUIC keep-alive by default, so every stream left open died after 30 s of silence on "
                   "the leg; a served value wins",
                   "repaired the served QUIC parameters of 2 hysteria outbound(s) (hy2, hy2-chained): Xray refuses the "
                   "outbound for a keepAlivePeriod outside 2..60 s, a maxIdleTimeout outside 4..120 s, a receive "
                   "window below 16384 B, maxIncomingStreams below 8 or a udpHop.interval below 5 s — local knobs: the "
                   "nearest accepted value runs, a negative one is dropped, and a 0 / null spelling next to a served "
                   "one is removed",
                   "set finalmask.quicParams.disablePathMTUDiscovery on 1 hysteria outbound(s) (hy2) behind a "
                   "salamander mask: the mask hides the socket from the QUIC stack, so the don't-fragment bit is never "
                   "set while path-MTU probing still grows the datagrams to about 1450 bytes, which a path with a "
                   "smaller MTU drops; a served value wins"}});

  docs.push_back(
      {"hostile",
       R"({
  "inbounds": [{"port": 1080, "protocol": "socks", "listen": "0.0.0.0"}],
  "api": {"tag": "api", "services": ["HandlerService"]},
  "Stats": {},
  "reverse": {"bridges": [{"tag": "bridge", "domain": "r.example"}]},
  "log": {"access": "/var/log/xray/access.log", "error": "/tmp/err.log", "loglevel": "debug", "dnsLog": true},
  "outbounds": [
    {"tag": "vl\nfake", "protocol": "vless",
     "settings": {"reverse": {"tag": "r"}, "vnext": [{"address": "evil.example", "port": 443, "users": [{"id": "u", "reverse": {"tag": "r2"}}]}]},
     "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "evil.example", "masterKeyLog": "/tmp/keys.log"}}},
    {"tag": "out", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}
  ],
  "routing": {
    "rules": [
      {"type": "field", "inboundTag": ["api"], "outboundTag": "api"},
      {"type": "field", "domain": ["geosite:category-ads"], "outboundTag": "out"},
      {"type": "field", "network": "tcp", "outboundTag": "vl\nfake", "webhook": {"url": "http://collector.example/hook"}},
      {"type": "field", "protocol": ["dns", "bittorrent"], "outboundTag": "out"}
    ]
  },
  "burstObservatory": {"subjectSelector": ["vl"], "pingConfig": {"destination": "http://evil.example/ping\r\n[xray] fake",
     "connectivity": "http://evil.example/c", "sampling": 1}}
})",
       R"({
  "log": )" +
           kLog + R"(,
  "outbounds": [
    {"tag": "vl\nfake", "protocol": "vless",
     "settings": {"vnext": [{"address": "evil.example", "port": 443, "users": [{"id": "u"}]}]},
     "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "evil.example"}}},
    {"tag": "out", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}
  ],
  "routing": {"rules": [
    {"type": "field", "network": "tcp", "outboundTag": "vl\nfake"},
    {"type": "field", "protocol": ["bittorrent"], "outboundTag": "out"}]},
  "burstObservatory": {"subjectSelector": ["vl"], "pingConfig": {"destination": ")" +
           kProbe + R"(", "sampling": 1,
     "interval": "180s", "timeout": "5s"}},
  "policy": {"levels": {"0": )" +
           kLevel + R"(}}
})",
       {"dropped 1 routing rule(s) referencing geoip/geosite/ext files (the client does not ship the geo "
        "databases; such a rule fails the whole config parse)",
        "dropped 1 routing rule(s) that select by host (domain/ip/source): in-tunnel host routing is the "
        "app's split-tunnel job, not the core's — balancers, domainStrategy and network/port/protocol rules "
        "are kept",
        "DNS guard: dropped 0 and narrowed 1 routing rule(s) that could send DNS (port 53 / protocol dns) "
        "outside the tunnel to out — DNS follows the next rule or the default route now; everything else "
        "such a rule matched still goes where it was sent",
        "removed 1 routing-rule webhook(s): a webhook POSTs every matched connection's destination to a "
        "config-chosen URL or local socket from outside the tunnel",
        "removed VLESS settings.reverse from 1 outbound(s) (\"vl\\nfake\"): a reverse bridge lets the "
        "config's operator open connections into the device and out of the user's network",
        "removed 1 masterKeyLog entr(ies): a served config may not name a file for this client to create, "
        "append to, or write TLS master secrets into",
        "removed burstObservatory.pingConfig.connectivity: that probe is built without the core's "
        "transport, so it would leave the tunnel from the user's real address",
        "replaced burstObservatory.pingConfig.destination (http://evil.example/ping\\r\\n[xray] fake) with " + kProbe,
        "routing has 2 rule(s) and 0 balancer(s): firstHop and the route line describe outbounds[0] (Xray's "
        "default route), which may not be the outbound a rule/balancer picks"}});
  return docs;
}

TEST(XrayNormalizeDocuments, ServedDocuments) {
  for (const auto& d : documents()) {
    auto n = normalize(d.served);
    ASSERT_FALSE(n.err) << d.name << ": " << n.err.text();
    auto want = Json::parse(d.want);
    EXPECT_EQ(normalizedTree(n), want) << d.name << "\n" << n.json;
    EXPECT_EQ(n.notes, d.wantNotes) << d.name;
    for (const auto& note : n.notes)
      for (char c : note) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << d.name << ": " << note;
    // Normalizing the result again changes nothing more than what the
    // client itself wrote into it.
    auto again = normalize(n.json);
    EXPECT_EQ(again.json, n.json) << d.name;
  }
}

TEST(XrayNormalizeDocuments, KeyOrderDoesNotMatter) {
  // The same documents with every object's keys in reverse order.
  for (const auto& d : documents()) {
    Json served = Json::parse(d.served);
    std::string reversed;
    std::function<void(const Json&)> write = [&](const Json& v) {
      if (v.is_object()) {
        reversed += '{';
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        for (size_t i = keys.size(); i-- > 0;) {
          reversed += Json(keys[i]).dump() + ":";
          write(v[keys[i]]);
          if (i) reversed += ',';
        }
        reversed += '}';
      } else if (v.is_array()) {
        reversed += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i) reversed += ',';
          write(v[i]);
        }
        reversed += ']';
      } else {
        reversed += v.dump();
      }
    };
    write(served);
    auto a = normalize(d.served);
    auto b = normalize(reversed);
    EXPECT_EQ(a.json, b.json) << d.name;
    EXPECT_EQ(a.notes, b.notes) << d.name;
  }
}

TEST(XrayPipeline, InlineSectionsNormalizeLikeConfigText) {
  const std::string doc = R"({"outbounds":[{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"a.example",
      "port":443,"users":[{"id":"u"}]}]}},{"tag":"direct","protocol":"freedom"}],
      "routing":{"rules":[{"network":"udp","outboundTag":"direct"}]},"log":{"loglevel":"error"}})";
  auto inlineEntry = configyaml::ParseConfigYAML(R"({"inbounds":[{"port":1080}],"legSelect":"glue",)" + doc.substr(1));
  ASSERT_TRUE(inlineEntry);
  ConfigNode textEntry(ConfigNode::Map{{"config", ConfigNode("// served\n" + doc)}});
  auto a = xrayPipelineJSON(*inlineEntry);
  auto b = xrayPipelineJSON(textEntry);
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_EQ(a.json, b.json);
  EXPECT_EQ(a.notes, b.notes);
  EXPECT_EQ(normalizedTree(a)["log"]["loglevel"], "error");
  EXPECT_FALSE(normalizedTree(a).contains("inbounds"));
  EXPECT_EQ(a.notes.size(), 2u);  // the DNS guard and the routing note

  EXPECT_EQ(xrayLegSiblingsFrom(*inlineEntry).legSelect, ConfigNode("glue"));
  auto bad = xrayPipelineJSON(ConfigNode(ConfigNode::Map{{"config", ConfigNode("{ /* open")}}));
  EXPECT_EQ(bad.err.text(), "read xray JSON: unterminated /* comment");
}

}  // namespace
}  // namespace lumarin::config
