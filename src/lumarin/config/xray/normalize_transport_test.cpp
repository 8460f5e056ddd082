// Hysteria and XHTTP steps on small documents.
#include <gtest/gtest.h>

#include "lumarin/config/xray/norm_test_util.h"

namespace lumarin::config {
namespace {

using testing::normalize;
using testing::normalizedTree;

const std::string kKeepAliveNote =
    "set finalmask.quicParams.keepAlivePeriod to 10 s on 1 hysteria outbound(s) (hy) that served none: Xray sends no "
    "QUIC keep-alive by default, so every stream left open died after 30 s of silence on the leg; a served value wins";
const std::string kRepairedNote =
    "repaired the served QUIC parameters of 1 hysteria outbound(s) (hy): Xray refuses the outbound for a "
    "keepAlivePeriod outside 2..60 s, a maxIdleTimeout outside 4..120 s, a receive window below 16384 B, "
    "maxIncomingStreams below 8 or a udpHop.interval below 5 s — local knobs: the nearest accepted value runs, a "
    "negative one is dropped, and a 0 / null spelling next to a served one is removed";

std::string hysteriaDoc(const std::string& quicParams, const std::string& extraStream = "") {
  return R"({"outbounds":[{"tag":"hy","protocol":"hysteria","settings":{"version":2,"address":"192.0.2.5","port":443},
      "streamSettings":{"network":"hysteria")" +
         extraStream + R"(,"finalmask":{"quicParams":)" + quicParams + "}}}]}";
}

TEST(XrayHysteriaGuard, QuicParameterClamps) {
  struct Case {
    std::string qp;
    std::string want;
    bool keepAliveNote, repairedNote;
  };
  const Case cases[] = {
      {"{}", R"({"keepAlivePeriod":10})", true, false},
      {"null", R"({"keepAlivePeriod":10})", true, false},
      {R"({"keepAlivePeriod":0})", R"({"keepAlivePeriod":10})", true, false},
      {R"({"keepAlivePeriod":null})", R"({"keepAlivePeriod":10})", true, false},
      {R"({"keepAlivePeriod":100})", R"({"keepAlivePeriod":60})", false, true},
      {R"({"keepAlivePeriod":-1})", R"({"keepAlivePeriod":10})", true, true},
      {R"({"keepAlivePeriod":30,"KeepAlivePeriod":0})", R"({"keepAlivePeriod":30})", false, true},
      {R"({"KeepAlivePeriod":30})", R"({"KeepAlivePeriod":30})", false, false},
      {R"({"keepAlivePeriod":"30"})", R"({"keepAlivePeriod":"30"})", false, false},
      {R"({"keepAlivePeriod":2.5})", R"({"keepAlivePeriod":2.5})", false, false},
      {R"({"keepAlivePeriod":1,"maxIdleTimeout":-1,"maxIncomingStreams":4,"initStreamReceiveWindow":1000,
           "maxConnectionReceiveWindow":0,"udpHop":{"ports":"2000-3000","interval":2}})",
       R"({"keepAlivePeriod":2,"maxIncomingStreams":8,"initStreamReceiveWindow":16384,"maxConnectionReceiveWindow":0,
           "udpHop":{"ports":"2000-3000","interval":5}})",
       false, true},
      {R"({"keepAlivePeriod":10,"maxIdleTimeout":200,"udpHop":{"interval":"3-10"}})",
       R"({"keepAlivePeriod":10,"maxIdleTimeout":120,"udpHop":{"interval":"5-10"}})", false, true},
      {R"({"keepAlivePeriod":10,"udpHop":{"interval":"-1-10"}})", R"({"keepAlivePeriod":10,"udpHop":{}})", false, true},
      {R"({"keepAlivePeriod":10,"udpHop":{"interval":"0-30"}})",
       R"({"keepAlivePeriod":10,"udpHop":{"interval":"0-30"}})", false, false},
      {R"({"keepAlivePeriod":10,"maxStreamReceiveWindow":8388608})",
       R"({"keepAlivePeriod":10,"maxStreamReceiveWindow":8388608})", false, false},
  };
  for (const auto& c : cases) {
    auto n = normalize(hysteriaDoc(c.qp));
    Json t = normalizedTree(n);
    EXPECT_EQ(t["outbounds"][0]["streamSettings"]["finalmask"]["quicParams"], Json::parse(c.want)) << c.qp;
    std::vector<std::string> want;
    if (c.keepAliveNote) want.push_back(kKeepAliveNote);
    if (c.repairedNote) want.push_back(kRepairedNote);
    EXPECT_EQ(n.notes, want) << c.qp;
  }
}

TEST(XrayHysteriaGuard, ChainsMuxAndSalamander) {
  auto n = normalize(R"({"outbounds":[
    {"tag":"front","protocol":"hysteria","settings":{"address":"192.0.2.1","port":443},
     "streamSettings":{"network":"hysteria","finalmask":{"udp":[{"type":"Salamander"}],
       "quicParams":{"keepAlivePeriod":10,"udpHop":{"ports":"1-2"}}}},"mux":{"enabled":true,"concurrency":4}},
    {"tag":"chained","protocol":"hysteria","settings":{"address":"192.0.2.2","port":443},
     "streamSettings":{"network":"hysteria","sockopt":{"dialerProxy":"front"},"finalmask":{"quicParams":{
       "keepAlivePeriod":10,"udpHop":{"ports":"1-2"},"UdpHop":{"ports":null,"interval":7}}}}},
    {"protocol":"vless","proxySettings":{"tag":"front"},"settings":{"vnext":[]},
     "streamSettings":{"network":"HYSTERIA","finalmask":{"udp":{"type":"salamander"},
       "quicParams":{"keepAlivePeriod":10,"disablePathMTUDiscovery":false,"udpHop":{"ports":"5"}}}},
     "mux":{"enabled":true}},
    {"tag":"plain","protocol":"hysteria","mux":{"enabled":false}}]})");
  Json t = normalizedTree(n);
  const Json& o = t["outbounds"];
  EXPECT_EQ(o[0], Json::parse(R"({"tag":"front","protocol":"hysteria","settings":{"address":"192.0.2.1","port":443},
     "streamSettings":{"network":"hysteria","finalmask":{"udp":[{"type":"Salamander"}],
       "quicParams":{"keepAlivePeriod":10,"udpHop":{"ports":"1-2"},"disablePathMTUDiscovery":true}}}})"));
  EXPECT_EQ(o[1]["streamSettings"]["finalmask"]["quicParams"],
            Json::parse(R"({"keepAlivePeriod":10,"UdpHop":{"ports":null,"interval":7}})"));
  EXPECT_EQ(o[2]["streamSettings"]["finalmask"]["quicParams"],
            Json::parse(R"({"keepAlivePeriod":10,"disablePathMTUDiscovery":false})"));
  EXPECT_EQ(o[2]["mux"], Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(o[3], Json::parse(R"({"tag":"plain","protocol":"hysteria","mux":{"enabled":false}})"));
  EXPECT_EQ(n.notes,
            (std::vector<std::string>{
                "dropped mux on 1 hysteria outbound(s) (front): the mux rides one stream to a pseudo-destination that "
                "a Hysteria2 server other than Xray's own dials as a real host, so every muxed flow of the leg failed; "
                "QUIC multiplexes the streams itself",
                "dropped finalmask.quicParams.udpHop on 2 hysteria outbound(s) (chained, #2 (untagged)): the outbound "
                "dials through another outbound, where Xray refuses to hop (\"udphop requires being at the outermost "
                "level\") and every dial of the leg failed",
                "set finalmask.quicParams.disablePathMTUDiscovery on 1 hysteria outbound(s) (front) behind a "
                "salamander mask: the mask hides the socket from the QUIC stack, so the don't-fragment bit is never "
                "set while path-MTU probing still grows the datagrams to about 1450 bytes, which a path with a "
                "smaller MTU drops; a served value wins"}));
}

TEST(XrayHysteriaGuard, OnlyForHysteria) {
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"tcp",
      "finalmask":{"quicParams":{"keepAlivePeriod":100,"x":null}}},"mux":{"enabled":true}}]})");
  EXPECT_EQ(normalizedTree(n)["outbounds"][0]["streamSettings"]["finalmask"]["quicParams"],
            Json::parse(R"({"keepAlivePeriod":100,"x":null})"));
  EXPECT_TRUE(n.notes.empty());
}

TEST(XrayHysteriaMigration, LegacyKeysMove) {
  auto n = normalize(hysteriaDoc(R"({"brutalDown":"50 mbps","Debug":true})",
                                 R"(,"hysteriaSettings":{"version":2,"congestion":"cubic","up":"100 mbps",
                                   "down":"200 mbps","UDPHOP":{"Port":"20000-30000","interval":30},
                                   "keepAlivePeriod":20})"));
  Json t = normalizedTree(n);
  const Json& ss = t["outbounds"][0]["streamSettings"];
  EXPECT_EQ(ss["hysteriaSettings"], Json::parse(R"({"version":2})"));
  EXPECT_EQ(ss["finalmask"]["quicParams"], Json::parse(R"({"brutalDown":"50 mbps","congestion":"reno",
      "brutalUp":"100 mbps","udpHop":{"ports":"20000-30000","interval":30},"keepAlivePeriod":20})"));
  EXPECT_EQ(n.notes, (std::vector<std::string>{
                         "folded 1 key(s) onto Xray's documented spelling (Port->port): Xray reads them "
                         "case-insensitively, the client's normalisers by exact name",
                         "outbound \"hy\": legacy hysteriaSettings.congestion \"cubic\" is not a congestion control "
                         "Xray knows; using reno, as Xray 26.2.6 did",
                         "outbound \"hy\": moved legacy hysteriaSettings key(s) into finalmask.quicParams "
                         "(congestion->congestion, up->brutalUp, udphop->udpHop, keepAlivePeriod->keepAlivePeriod) — "
                         "Xray >= 26.3.23 no longer reads them there",
                         "outbound \"hy\": dropped legacy hysteriaSettings key(s) down: finalmask.quicParams already "
                         "sets them",
                         "removed 1 finalmask.quicParams.debug flag(s): it sets process-wide HYSTERIA_*_DEBUG env "
                         "vars and prints congestion internals to stdout"}));

  // A finalmask that is not an object keeps the legacy keys where they are.
  auto kept = normalize(R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"hysteria",
      "hysteriaSettings":{"up":"1 mbps","congestion":"BBR"},"finalmask":"x"}}]})");
  EXPECT_EQ(normalizedTree(kept)["outbounds"][0]["streamSettings"]["hysteriaSettings"],
            Json::parse(R"({"up":"1 mbps","congestion":"BBR"})"));
}

TEST(XrayHysteriaMigration, DebugFlagsAnywhere) {
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","x":[{"QuicParams":{"debug":1,"DEBUG":2,"keep":3}}],
      "quicParams":"not an object"}]})");
  EXPECT_EQ(normalizedTree(n)["outbounds"][0]["x"], Json::parse(R"([{"quicParams":{"keep":3}}])"));
  ASSERT_EQ(n.notes.size(), 2u);
  EXPECT_EQ(n.notes[1],
            "removed 2 finalmask.quicParams.debug flag(s): it sets process-wide HYSTERIA_*_DEBUG env vars and prints "
            "congestion internals to stdout");
}

const std::string kDownloadExplained =
    ": splithttp asserts the download leg's transport config unchecked, so it is a deterministic process abort on "
    "the first XHTTP dial";

TEST(XrayXHTTP, DownloadSettingsTheCoreWouldDereference) {
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"xhttp",
      "xhttpSettings":{"mode":"stream-up","downloadSettings":"x","extra":{"downloadSettings":{"address":" ","network":"xhttp"}}}}},
    {"protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-up",
      "downloadSettings":{"address":"a.example","port":443,"network":"ws"}}}},
    {"protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-up",
      "downloadSettings":{"address":"a.example","port":443,"network":"XHTTP","xhttpSettings":{"downloadSettings":null}}}}}]})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["outbounds"][0]["streamSettings"]["xhttpSettings"], Json::parse(R"({"mode":"stream-up","extra":{}})"));
  EXPECT_EQ(t["outbounds"][1]["streamSettings"]["xhttpSettings"], Json::parse(R"({"mode":"stream-up"})"));
  EXPECT_EQ(t["outbounds"][2]["streamSettings"]["xhttpSettings"], Json::parse(R"({"mode":"stream-up",
      "downloadSettings":{"address":"a.example","port":443,"network":"XHTTP","xhttpSettings":{}}})"));
  const std::string malformed =
      "dropped a malformed downloadSettings (not an object): splithttp dereferences the download leg's destination "
      "and transport settings unchecked, so it is a deterministic process abort on the first XHTTP dial";
  EXPECT_EQ(n.notes,
            (std::vector<std::string>{
                malformed,
                "dropped an addressless downloadSettings: splithttp dials the download leg's destination "
                "unchecked, so it is a deterministic process abort on the first XHTTP dial",
                "dropped a downloadSettings whose network is \"ws\", not xhttp" + kDownloadExplained, malformed}));
}

TEST(XrayXHTTP, MaxEachPostRepair) {
  struct Case {
    std::string stream;  // streamSettings members after "network":"xhttp"
    std::string wantBlock;
    std::vector<std::string> wantNotes;
  };
  const std::string capped =
      "capped scMaxEachPostBytes at 65536 on %d XHTTP settings block(s): a packet-up stream buffers that much uplink "
      "(1 MB by default = 8-15 MiB of heap per uploading stream)";
  const std::string repaired =
      "repaired %d scMaxEachPostBytes value(s) (%d with a lower bound <= 0 set to their upper bound, %d negative "
      "dropped): in packet-up mode Xray aborts the process on the first XHTTP dial when a lower bound is 0 or below";
  const std::string added =
      "added an empty xhttpSettings block to 1 XHTTP outbound(s) that had none: Xray builds its transport defaults "
      "(xmux maxConnections 3) only for a block that exists, without one every flow rides a single connection that "
      "is never rotated and packet-up posts 1 MB bodies";
  const Case cases[] = {
      {"", R"({"scMaxEachPostBytes":65536})", {added, format(capped, 1)}},
      {R"(,"security":"reality")", "{}", {added}},
      {R"(,"xhttpSettings":{"scMaxEachPostBytes":2000000})", R"({"scMaxEachPostBytes":65536})", {format(capped, 1)}},
      {R"(,"xhttpSettings":{"mode":"stream-up","scMaxEachPostBytes":"-5-100"})",
       R"({"mode":"stream-up","scMaxEachPostBytes":100})",
       {format(repaired, 1, 1, 0)}},
      {R"(,"xhttpSettings":{"mode":"stream-up","scMaxEachPostBytes":"-10--5"})",
       R"({"mode":"stream-up"})",
       {format(repaired, 1, 0, 1)}},
      {R"(,"xhttpSettings":{"mode":"PACKET-UP","scMaxEachPostBytes":-1})",
       R"({"mode":"PACKET-UP","scMaxEachPostBytes":65536})",
       {format(repaired, 1, 0, 1), format(capped, 1)}},
      {R"(,"xhttpSettings":{"mode":"stream-up"})", R"({"mode":"stream-up"})", {}},
      {R"(,"xhttpSettings":{"scMaxEachPostBytes":"1000-2000000"})",
       R"({"scMaxEachPostBytes":"1000-65536"})",
       {format(capped, 1)}},
      {R"(,"xhttpSettings":{"scMaxEachPostBytes":"0-2000000"})",
       R"({"scMaxEachPostBytes":65536})",
       {format(repaired, 1, 1, 0), format(capped, 1)}},
      {R"(,"xhttpSettings":{"scMaxEachPostBytes":0})", R"({"scMaxEachPostBytes":0})", {}},
      {R"(,"xhttpSettings":{"ScMaxEachPostBytes":"abc","scMaxEachPostBytes":1000})",
       R"({"scMaxEachPostBytes":1000})",
       {}},
      {R"(,"xhttpSettings":{"scMaxEachPostBytes":"abc"})", R"({"scMaxEachPostBytes":"abc"})", {}},
      {R"(,"xhttpSettings":{"scMaxEachPostBytes":"500-1000"})", R"({"scMaxEachPostBytes":"500-1000"})", {}},
      {R"(,"xhttpSettings":{"mode":"packet-up","extra":{}})",
       R"({"mode":"packet-up","extra":{"scMaxEachPostBytes":65536}})",
       {format(capped, 1)}},
      {R"(,"splithttpSettings":{"mode":"auto"},"xhttpSettings":null)", "null", {format(capped, 1)}},
  };
  for (const auto& c : cases) {
    auto n = normalize(R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"xhttp")" + c.stream + "}}]}");
    Json t = normalizedTree(n);
    EXPECT_EQ(t["outbounds"][0]["streamSettings"]["xhttpSettings"], Json::parse(c.wantBlock)) << c.stream;
    EXPECT_EQ(n.notes, c.wantNotes) << c.stream;
  }
}

TEST(XrayXHTTP, MuxBecomesUDPOnly) {
  auto n = normalize(R"({"outbounds":[
      {"tag":"a","protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-up"}},
       "mux":{"enabled":true}},
      {"protocol":"vless","streamSettings":{"network":"splithttp","xhttpSettings":{"mode":"stream-up"}},
       "mux":{"enabled":true,"concurrency":8,"xudpConcurrency":16}},
      {"tag":"c","protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-up"}},
       "mux":{"enabled":true,"concurrency":-1}},
      {"tag":"d","protocol":"vless","streamSettings":{"network":"tcp"},"mux":{"enabled":true}}]})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["outbounds"][0]["mux"], Json::parse(R"({"enabled":true,"concurrency":-1})"));
  EXPECT_EQ(t["outbounds"][1]["mux"], Json::parse(R"({"enabled":true,"concurrency":-1,"xudpConcurrency":16})"));
  EXPECT_EQ(t["outbounds"][2]["mux"], Json::parse(R"({"enabled":true,"concurrency":-1})"));
  EXPECT_EQ(t["outbounds"][3]["mux"], Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(n.notes, (std::vector<std::string>{
                         "mux on 2 XHTTP outbound(s) (a, (untagged)) set to concurrency -1 (XUDP-only): the Xray "
                         "server allows only UDP inside Mux.Cool over XHTTP and closes the mux session on the first "
                         "TCP stream; TCP rides one XHTTP stream per flow (xmux), xudpConcurrency is kept"}));
}

TEST(XrayXHTTP, Refusals) {
  auto n = normalize(R"({"outbounds":[
    {"tag":"h3","protocol":"vless","streamSettings":{"network":"xhttp","security":"TLS",
      "tlsSettings":{"alpn":"h3"},"xhttpSettings":{"mode":"stream-up"}}},
    {"tag":"h11","protocol":"vless","streamSettings":{"network":"xhttp","security":"tls",
      "tlsSettings":{"alpn":["http/1.1"],"fingerprint":"chrome"},"xhttpSettings":{"mode":"stream-up"}}},
    {"tag":"h11-golang","protocol":"vless","streamSettings":{"network":"xhttp","security":"tls",
      "tlsSettings":{"alpn":["http/1.1"],"fingerprint":"HelloGolang"},"xhttpSettings":{"mode":"stream-up"}}},
    {"tag":"one","protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-one",
      "uplinkHTTPMethod":"get","uplinkDataPlacement":"cookie","extra":{"uplinkDataPlacement":"header",
      "xmux":{"hKeepAlivePeriod":-1,"maxConcurrency":"16-32"},
      "downloadSettings":{"address":"d.example","port":443,"network":"xhttp"}}}}},
    {"tag":"pu","protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"packet-up",
      "uplinkDataPlacement":"header","uplinkHTTPMethod":"GET","downloadSettings":{"address":"d.example","port":443,
      "network":"xhttp","security":"tls","tlsSettings":{"alpn":["h3"]},
      "xhttpSettings":{"mode":"stream-up","xmux":{"hKeepAlivePeriod":-5}}}}}},
    {"tag":"odd","protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"weird",
      "uplinkDataPlacement":"header","scMaxEachPostBytes":1000}}}]})");
  Json t = normalizedTree(n);
  const Json& o = t["outbounds"];
  EXPECT_EQ(o[0]["streamSettings"]["tlsSettings"], Json::object());
  EXPECT_EQ(o[1]["streamSettings"]["tlsSettings"], Json::parse(R"({"alpn":["http/1.1"],"fingerprint":"chrome"})"));
  EXPECT_EQ(o[3]["streamSettings"]["xhttpSettings"],
            Json::parse(R"({"mode":"stream-one","extra":{"xmux":{"maxConcurrency":"16-32"}}})"));
  EXPECT_EQ(o[4]["streamSettings"]["xhttpSettings"], Json::parse(R"({"mode":"packet-up","uplinkDataPlacement":"header",
      "uplinkHTTPMethod":"GET","scMaxEachPostBytes":65536,"downloadSettings":{"address":"d.example","port":443,
      "network":"xhttp","security":"tls","tlsSettings":{},"xhttpSettings":{"mode":"stream-up","xmux":{}}}})"));
  EXPECT_EQ(o[5]["streamSettings"]["xhttpSettings"],
            Json::parse(R"({"mode":"weird","uplinkDataPlacement":"header","scMaxEachPostBytes":1000})"));
  EXPECT_EQ(n.notes,
            (std::vector<std::string>{
                "capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream buffers that "
                "much uplink (1 MB by default = 8-15 MiB of heap per uploading stream)",
                "dropped a negative xmux.hKeepAlivePeriod on 2 XHTTP leg(s) (one, pu (download leg)): it switches "
                "the HTTP/2 PING off, the only thing that finds a pooled connection that died silently (measured: "
                "no recovery in 100 s); the transport's default period applies",
                "XHTTP over HTTP/3 is not run by this build: its QUIC connections are never closed and do not carry "
                "the browser-shaped ClientHello, so alpn h3 was dropped and 2 XHTTP leg(s) (h3, pu (download leg)) "
                "run HTTP/2 over TCP to the same address; an h3-only server refuses that with an ordinary dial "
                "error",
                "dropped uplinkDataPlacement header / cookie on 1 XHTTP leg(s) (one): outside packet-up Xray refuses "
                "the whole outbound for it; the uplink of stream-one / stream-up is the request body",
                "dropped uplinkHTTPMethod GET on 1 XHTTP leg(s) (one): outside packet-up Xray refuses the whole "
                "outbound for it; the stream uplink is POSTed, Xray's default",
                "dropped downloadSettings on 1 XHTTP leg(s) (one) in mode stream-one: Xray refuses the whole "
                "outbound for it; stream-one carries both directions in one request to the leg's own address",
                "1 XHTTP leg(s) (h11) ask for HTTP/1.1 with alpn, but the browser-shaped ClientHello still offers "
                "h2, so a server that speaks HTTP/2 selects it and every flow of the leg hangs; serve no alpn, or h2 "
                "alone"}));
}

TEST(XrayXHTTP, FingerprintNotes) {
  auto n = normalize(R"({"outbounds":[
    {"tag":"r","protocol":"vless","streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"Random"}}},
    {"protocol":"vless","streamSettings":{"network":"ws","security":"tls","tlsSettings":{"fingerprint":"randomized"}}},
    {"tag":"q","protocol":"vless","streamSettings":{"network":"grpc","security":"reality","tlsSettings":{"fingerprint":"random"}}},
    {"tag":"h3","protocol":"vless","streamSettings":{"network":"splithttp","security":"tls","tlsSettings":{"alpn":["h3"]},
      "splithttpSettings":{"mode":"stream-up"}}}]})");
  // The h3 alpn of an XHTTP leg is dropped before the fingerprint notes, so
  // only the random fingerprints are noted.
  EXPECT_EQ(std::vector<std::string>(n.notes.begin() + 1, n.notes.end()),
            (std::vector<std::string>{
                "outbound \"r\" uses fingerprint:\"Random\" — Xray's `random` picks a 2021-2023 parrot "
                "(zero-population JA4); name a concrete modern one (firefox/safari/chrome)",
                "outbound \"(default)\" uses fingerprint:\"randomized\" — Xray's `random` picks a 2021-2023 parrot "
                "(zero-population JA4); name a concrete modern one (firefox/safari/chrome)"}));
}

}  // namespace
}  // namespace lumarin::config
