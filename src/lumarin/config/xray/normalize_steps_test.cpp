// The steps of normalization one by one, each on a small document, with the
// expected tree and notes written out from the rules.
#include <gtest/gtest.h>

#include "lumarin/config/xray/norm_test_util.h"
#include "lumarin/config/xray/notes.h"

namespace lumarin::config {
namespace {

using testing::defaultLevel;
using testing::forcedLog;
using testing::normalize;
using testing::normalizedTree;

const char* kGeoRuleNote =
    "dropped %d routing rule(s) referencing geoip/geosite/ext files (the client does not ship the geo databases; "
    "such a rule fails the whole config parse)";

std::string routingNote(int rules, int balancers) {
  return format("routing has %d rule(s) and %d balancer(s)", rules, balancers) + testing::kRoutingNoteTail;
}

TEST(XrayNormalize, DecodeErrorsAndTrailingText) {
  struct Case {
    std::string doc;
    std::string wantErr;
    std::vector<std::string> wantNotes;
  };
  const Case cases[] = {
      {"[1]",
       "xray config is not a JSON object: json: cannot unmarshal array into Go value of type map[string]interface {}",
       {}},
      {"", "xray config is not a JSON object: EOF", {}},
      {"{\"outbounds\":[{\"protocol\":\"freedom\"}]", "xray config is not a JSON object: unexpected EOF", {}},
      {"null", "xray config has no outbounds", {}},
      {"{}", "xray config has no outbounds", {}},
      {"{\"outbounds\":{}}", "xray config has no outbounds", {}},
      {"{\"outbounds\":[]} x",
       "xray config has no outbounds",
       {"ignored 1 trailing byte(s) after the JSON object (\"x\") — Xray's own loader ignores them too"}},
      {"{\"outbounds\":[{\"protocol\":\"freedom\"}]}  garbage-text-that-is-long\n",
       "",
       {"ignored 25 trailing byte(s) after the JSON object (\"garbage-text-tha…\") — Xray's own loader ignores them "
        "too"}},
      {"{\"outbounds\":[{\"protocol\":\"freedom\"}]} \n\t ", "", {}},
  };
  for (const auto& c : cases) {
    auto n = normalize(c.doc);
    EXPECT_EQ(n.err ? n.err.text() : "", c.wantErr) << c.doc;
    EXPECT_EQ(n.notes, c.wantNotes) << c.doc;
    EXPECT_EQ(n.json.empty(), !c.wantErr.empty()) << c.doc;
  }
}

TEST(XrayNormalize, MinimalDocumentGetsTheClientSettings) {
  auto n = normalize(R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})");
  EXPECT_EQ(normalizedTree(n), Json::parse(R"({
    "outbounds":[{"protocol":"freedom","tag":"direct"}],
    "log":{"access":"none","dnsLog":false,"error":"none","loglevel":"warning"},
    "policy":{"levels":{"0":{"handshake":60,"connIdle":300,"uplinkOnly":300,"downlinkOnly":300,"bufferSize":512}}}})"));
  EXPECT_TRUE(n.notes.empty());
  // Keys come out sorted and numbers shortest.
  EXPECT_EQ(
      n.json,
      R"({"log":{"access":"none","dnsLog":false,"error":"none","loglevel":"warning"},)"
      R"("outbounds":[{"protocol":"freedom","tag":"direct"}],)"
      R"("policy":{"levels":{"0":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}}}})");
}

TEST(XrayNormalize, DroppedSectionsAnySpelling) {
  auto n = normalize(R"({"Inbounds":[{"port":1080,"protocol":"socks"}],"API":{"tag":"api"},"stats":{},
    "METRICS":{},"reverse":{},"FakeDNS":{},"transport":{},"services":{},"outbounds":[{"protocol":"freedom"}]})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t.size(), 3u) << n.json;  // outbounds, log, policy
  EXPECT_TRUE(n.notes.empty());
}

TEST(XrayNormalize, KeyFolding) {
  auto n = normalize(
      "{\"OUTBOUNDS\":[{\"PROTOCOL\":\"vless\",\"TAG\":\"b\",\"tag\":\"a\",\"streamSettings\":{\"wsSettings\":"
      "{\"Headers\":{\"Host\":\"h\"}},\"sockopt\":{\"mar\xE2\x84\xAA\":5}}}],\"DNS\":{\"HOSTS\":{\"Example.COM\":"
      "\"1.2.3.4\"}},\"routing\":{\"rules\":[{\"type\":\"field\",\"Attrs\":{\"Method\":\"GET\"},\"network\":\"tcp\","
      "\"outboundTag\":\"a\"}]}}");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["outbounds"], Json::parse(R"([{"protocol":"vless","tag":"a","streamSettings":{
      "wsSettings":{"headers":{"Host":"h"}},"sockopt":{"mark":5}}}])"));
  EXPECT_EQ(t["dns"], Json::parse(R"({"hosts":{"Example.COM":"1.2.3.4"}})"));
  EXPECT_EQ(t["routing"], Json::parse(R"({"rules":[{"type":"field","attrs":{"Method":"GET"},"network":"tcp",
      "outboundTag":"a"}]})"));
  EXPECT_EQ(n.notes, (std::vector<std::string>{
                         "folded 8 key(s) onto Xray's documented spelling (DNS->dns, OUTBOUNDS->outbounds, "
                         "HOSTS->hosts, PROTOCOL->protocol, TAG->tag, mar\xE2\x84\xAA->mark): Xray reads them "
                         "case-insensitively, the client's normalisers by exact name",
                         routingNote(1, 0)}));
}

TEST(XrayNormalize, AwgSettingsKeepTheirSpelling) {
  auto n = normalize(R"({"outbounds":[{"Protocol":" AWG ","Tag":"w","Settings":{"PrivateKey":"k",
      "Address":["10.0.0.2/32"],"Peers":[{"PublicKey":"p","Endpoint":"192.0.2.1:51820"}]}}]})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["outbounds"], Json::parse(R"([{"protocol":" AWG ","tag":"w","settings":{"PrivateKey":"k",
      "Address":["10.0.0.2/32"],"Peers":[{"PublicKey":"p","Endpoint":"192.0.2.1:51820"}]}}])"));
  EXPECT_EQ(n.notes, (std::vector<std::string>{
                         "folded 2 key(s) onto Xray's documented spelling (Protocol->protocol, Tag->tag): Xray reads "
                         "them case-insensitively, the client's normalisers by exact name"}));
}

TEST(XrayNormalize, GeoAssets) {
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","tag":"proxy"}],
    "routing":{"rules":[{"domain":["geosite:cn"],"outboundTag":"proxy"},{"ip":["!GEOIP:private"],"outboundTag":"x"},
      {"network":"udp","outboundTag":"proxy"},{"type":"field","port":"ext:foo.dat:bar"}]},
    "dns":{"hosts":{"geosite:ads":"127.0.0.1","ext-domain:x":"1.1.1.1","example.com":"2.2.2.2"},
      "servers":["1.1.1.1",{"address":"8.8.8.8","domains":["geosite:google"]},{"address":"9.9.9.9","expectIPs":"geoip:us"}]}})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["routing"], Json::parse(R"({"rules":[{"network":"udp","outboundTag":"proxy"}]})"));
  EXPECT_EQ(t["dns"], Json::parse(R"({"hosts":{"example.com":"2.2.2.2"},"servers":["1.1.1.1"]})"));
  EXPECT_EQ(n.notes, (std::vector<std::string>{
                         format(kGeoRuleNote, 3), "dropped 2 dns.hosts entr(ies) keyed by geosite/ext lists",
                         "dropped 2 dns server(s) referencing geosite/geoip lists", routingNote(1, 0)}));
}

TEST(XrayNormalize, GeoAssetsEmptyDNS) {
  struct Case {
    std::string dns;
    Json wantDNS;  // null: removed
    std::vector<std::string> wantNotes;
  };
  const Case cases[] = {
      {R"({"servers":[{"address":"8.8.8.8","domains":["ext:site.dat:x"]}]})",
       nullptr,
       {"dropped 1 dns server(s) referencing geosite/geoip lists",
        "removed the now-empty dns block (system resolver is used)"}},
      {R"({"hosts":{"a.example":"1.2.3.4"},"servers":["geosite:cn"]})",
       Json::parse(R"({"hosts":{"a.example":"1.2.3.4"},"servers":[]})"),
       {"dropped 1 dns server(s) referencing geosite/geoip lists"}},
      {R"({"hosts":{"geoip:x":"1.2.3.4"},"servers":[{"address":"1.1.1.1","domains":["geosite:x"]}]})",
       nullptr,
       {"dropped 1 dns.hosts entr(ies) keyed by geosite/ext lists",
        "dropped 1 dns server(s) referencing geosite/geoip lists",
        "removed the now-empty dns block (system resolver is used)"}},
      {R"({"servers":[]})", Json::parse(R"({"servers":[]})"), {}},
  };
  for (const auto& c : cases) {
    auto n = normalize(R"({"outbounds":[{"protocol":"freedom"}],"dns":)" + c.dns + "}");
    Json t = normalizedTree(n);
    if (c.wantDNS.is_null())
      EXPECT_FALSE(t.contains("dns")) << c.dns;
    else
      EXPECT_EQ(t["dns"], c.wantDNS) << c.dns;
    EXPECT_EQ(n.notes, c.wantNotes) << c.dns;
  }
}

TEST(XrayNormalize, HostRouting) {
  const std::string hostNote =
      "dropped %d routing rule(s) that select by host (domain/ip/source): in-tunnel host routing is the app's "
      "split-tunnel job, not the core's — balancers, domainStrategy and network/port/protocol rules are kept";
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","tag":"p"}],"routing":{"rules":[
      {"domain":[],"outboundTag":"p"},{"domain":["a.com"],"outboundTag":"p"},{"ip":"","network":"tcp","outboundTag":"p"},
      {"sourcePort":"1000","balancerTag":"b1"},"junk",{"inboundTag":["x"],"balancerTag":""},{"user":["u@x"]},
      {"sourceIP":["10.0.0.0/8"]},{"source":["10.0.0.1"]},{"domains":["x"]}]}})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["routing"]["rules"], Json::parse(R"([{"domain":[],"outboundTag":"p"},
      {"ip":"","network":"tcp","outboundTag":"p"}])"));
  EXPECT_EQ(n.notes, (std::vector<std::string>{
                         format(hostNote, 7),
                         "1 of them selected a balancerTag — that balancer now has no rule pointing at it; select it "
                         "with a network/port rule instead",
                         routingNote(2, 0)}));

  auto plain = normalize(R"({"outbounds":[{"protocol":"vless","tag":"p"}],"routing":{"rules":[
      {"domain":["a.com"],"outboundTag":"p"},"kept only when nothing is dropped"]}})");
  EXPECT_EQ(plain.notes, (std::vector<std::string>{format(hostNote, 1)}));
  auto none = normalize(R"({"outbounds":[{"protocol":"vless"}],"routing":{"rules":["junk"]}})");
  EXPECT_EQ(normalizedTree(none)["routing"]["rules"], Json::parse(R"(["junk"])"));
}

TEST(XrayNormalize, DNSGuardNote) {
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"Freedom","tag":"direct"},
      {"protocol":"dns","tag":"dns-out"},{"protocol":"blackhole","tag":"block"}],"routing":{"rules":[
      {"network":"udp","port":53,"outboundTag":"dns-out"},
      {"network":"udp","outboundTag":"direct"},
      {"port":53,"outboundTag":"proxy"},
      {"port":53,"outboundTag":"block"},
      {"protocol":["dns"],"outboundTag":"direct"},
      {"network":"tcp","port":"50-60","outboundTag":"direct"}]}})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["routing"]["rules"], Json::parse(R"([
      {"network":"udp","port":"0-52,54-65535","outboundTag":"direct"},
      {"port":53,"outboundTag":"proxy"},
      {"port":53,"outboundTag":"block"},
      {"network":"tcp","port":"50-52,54-60","outboundTag":"direct"}])"));
  EXPECT_EQ(n.notes,
            (std::vector<std::string>{
                "DNS guard: dropped 2 and narrowed 2 routing rule(s) that could send DNS (port 53 / protocol dns) "
                "outside the tunnel to dns-out, direct — DNS follows the next rule or the default route now; "
                "everything else such a rule matched still goes where it was sent",
                routingNote(4, 0)}));
}

TEST(XrayNormalize, RuleWebhooksAndVLESSReverseAndKeyLogs) {
  auto n = normalize(R"({"MasterKeyLog":"x","outbounds":[
      {"protocol":"VLESS","tag":"v1","settings":{"Reverse":{"tag":"r"},"vnext":[{"address":"a","port":1,
        "users":[{"id":"u","reverse":{}}]}]},"streamSettings":{"tlsSettings":{"masterKeyLog":"/tmp/k"}}},
      {"protocol":"vless","settings":{"vnext":[{"users":[{"id":"u","REVERSE":1},"junk"]}]}},
      {"protocol":"trojan","tag":"t","settings":{"reverse":{}}}],
    "routing":{"rules":[{"network":"tcp","outboundTag":"v1","webhook":{"url":"http://x"},"WebHook":"y"}]}})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["outbounds"], Json::parse(R"([
      {"protocol":"VLESS","tag":"v1","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"u"}]}]},
       "streamSettings":{"tlsSettings":{}}},
      {"protocol":"vless","settings":{"vnext":[{"users":[{"id":"u"},"junk"]}]}},
      {"protocol":"trojan","tag":"t","settings":{"reverse":{}}}])"));
  EXPECT_EQ(t["routing"]["rules"], Json::parse(R"([{"network":"tcp","outboundTag":"v1"}])"));
  EXPECT_FALSE(t.contains("MasterKeyLog"));
  EXPECT_EQ(n.notes,
            (std::vector<std::string>{
                "removed 2 routing-rule webhook(s): a webhook POSTs every matched connection's destination to a "
                "config-chosen URL or local socket from outside the tunnel",
                "removed VLESS settings.reverse from 2 outbound(s) (\"v1\", #1 (untagged)): a reverse bridge lets "
                "the config's operator open connections into the device and out of the user's network",
                "removed 2 masterKeyLog entr(ies): a served config may not name a file for this client to create, "
                "append to, or write TLS master secrets into",
                routingNote(1, 0)}));
}

TEST(XrayNormalize, LoggingPolicyAndProbes) {
  struct LogCase {
    std::string log;
    std::string wantLevel;
  };
  const LogCase logs[] = {{R"({"loglevel":"Error"})", "Error"},   {R"({"loglevel":" none "})", " none "},
                          {R"({"loglevel":"debug"})", "warning"}, {R"({"loglevel":5})", "warning"},
                          {R"("/var/log/x")", "warning"},         {R"({"access":"/a","error":"/e"})", "warning"}};
  for (const auto& c : logs) {
    Json t = normalizedTree(normalize(R"({"outbounds":[{"protocol":"freedom"}],"log":)" + c.log + "}"));
    Json want = forcedLog();
    want["loglevel"] = c.wantLevel;
    EXPECT_EQ(t["log"], want) << c.log;
  }

  Json t = normalizedTree(normalize(R"({"outbounds":[
      {"protocol":"vless","settings":{"level":2,"vnext":[{"address":"a","level":1.5,"users":[{"id":"u","level":3}]}]}},
      {"protocol":"trojan","settings":{"userLevel":7,"servers":[{"address":"b","level":5e9}]}},
      {"protocol":"socks","settings":{"servers":{"address":"c","level":4}}}],
    "policy":{"levels":{"2":{"handshake":4,"connIdle":null},"9":"junk"},"system":{"statsInboundUplink":true}}})"));
  Json levels = Json::object();
  for (const char* l : {"0", "3", "4", "7", "9"}) levels[l] = defaultLevel();
  levels["2"] = defaultLevel();
  levels["2"]["handshake"] = 4;
  EXPECT_EQ(t["policy"], (Json{{"levels", levels}, {"system", {{"statsInboundUplink", true}}}}));
}

TEST(XrayNormalize, ProbesAndObservatory) {
  const std::string probe = kXrayProbeURL;
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","tag":"p"}],
    "burstObservatory":{"subjectSelector":["p"],"pingConfig":{"destination":"http://evil/\n[xray] forged",
      "connectivity":"http://x","interval":"1s","sampling":2.7,"timeout":"30s"}},
    "observatory":{"probeURL":"http://evil\u2028x","probeInterval":"1s","subjectSelector":["p"]}})");
  Json t = normalizedTree(n);
  EXPECT_EQ(
      t["burstObservatory"],
      (Json{{"subjectSelector", {"p"}},
            {"pingConfig", {{"destination", probe}, {"interval", "135s"}, {"sampling", 2.7}, {"timeout", "5s"}}}}));
  EXPECT_EQ(t["observatory"], (Json{{"probeURL", probe}, {"probeInterval", "90s"}, {"subjectSelector", {"p"}}}));
  EXPECT_EQ(n.notes,
            (std::vector<std::string>{
                "removed burstObservatory.pingConfig.connectivity: that probe is built without the core's "
                "transport, so it would leave the tunnel from the user's real address",
                "replaced burstObservatory.pingConfig.destination (http://evil/\\n[xray] forged) with " + probe,
                "replaced observatory.probeURL (http://evil\\u2028x) with " + probe +
                    ": a served config may not choose what this client fetches on a timer"}));

  struct Sampling {
    std::string ping;
    std::string interval;
  };
  const Sampling samplings[] = {{"{}", "90s"},
                                {R"({"sampling":1})", "180s"},
                                {R"({"sampling":1.9})", "180s"},
                                {R"({"sampling":2})", "135s"},
                                {R"({"sampling":"2"})", "90s"},
                                {R"({"destination":")" + probe + R"("})", "90s"}};
  for (const auto& s : samplings) {
    auto m = normalize(R"({"outbounds":[{"protocol":"vless"}],"burstObservatory":{"pingConfig":)" + s.ping + "}}");
    Json ping = normalizedTree(m)["burstObservatory"]["pingConfig"];
    EXPECT_EQ(ping["interval"], s.interval) << s.ping;
    EXPECT_EQ(ping["destination"], probe) << s.ping;
    EXPECT_EQ(ping["timeout"], "5s") << s.ping;
    EXPECT_TRUE(m.notes.empty()) << s.ping;
  }
  Json created = normalizedTree(normalize(R"({"outbounds":[{"protocol":"vless"}],"burstObservatory":{}})"));
  EXPECT_EQ(created["burstObservatory"],
            (Json{{"pingConfig", {{"destination", probe}, {"interval", "90s"}, {"timeout", "5s"}}}}));
}

TEST(XrayNormalize, AddedObservatoryForBalancers) {
  const std::string probe = kXrayProbeURL;
  auto n = normalize(R"({"outbounds":[{"protocol":"vless","tag":"px1"}],"routing":{"balancers":[
      {"tag":"b1","selector":["px","p\ny"]},{"tag":"b2","selector":"px"},{"tag":"b3"},{"tag":"b4","selector":[7]}]}})");
  Json t = normalizedTree(n);
  EXPECT_EQ(t["observatory"], (Json{{"subjectSelector", {"px", "p\ny"}},
                                    {"probeURL", probe},
                                    {"probeInterval", "90s"},
                                    {"enableConcurrency", true}}));
  EXPECT_EQ(n.notes,
            (std::vector<std::string>{"added the observatory the 4 balancer(s) require (subjects [px p\\ny], " + probe +
                                          " every 90s) — Xray refuses to start a balancer without one",
                                      routingNote(0, 4)}));

  for (const char* doc : {R"({"outbounds":[{"protocol":"vless"}],"routing":{"balancers":[{"selector":["a"]}]},
                              "burstObservatory":{}})",
                          R"({"outbounds":[{"protocol":"vless"}],"routing":{"balancers":[{"tag":"b"}]}})"}) {
    auto m = normalize(doc);
    EXPECT_FALSE(normalizedTree(m).contains("observatory")) << doc;
    EXPECT_EQ(m.notes, (std::vector<std::string>{routingNote(0, 1)})) << doc;
  }
}

TEST(XrayNormalize, LegPreparationHook) {
  XrayNormalizeOptions emptying;
  emptying.legPrep = [](Json& doc, const XrayLegSiblings&, XrayNotes& notes) {
    doc["outbounds"] = Json::array();
    notes.push_back("leg note");
    return Error{};
  };
  auto n = normalize(R"({"outbounds":[{"protocol":"vless"}]} x)", emptying);
  EXPECT_EQ(n.err.text(), "xray config has no outbounds");
  EXPECT_EQ(n.notes.size(), 2u);
  EXPECT_EQ(n.notes.back(), "leg note");

  XrayNormalizeOptions failing;
  failing.legPrep = [](Json&, const XrayLegSiblings&, XrayNotes& notes) {
    notes.push_back("before the error");
    return Error::make("requiredLegs: x is not in the config");
  };
  auto f = normalize(R"({"outbounds":[{"protocol":"vless"}]})", failing);
  EXPECT_EQ(f.err.text(), "requiredLegs: x is not in the config");
  EXPECT_EQ(f.notes, (std::vector<std::string>{"before the error"}));
  EXPECT_TRUE(f.json.empty());
}

TEST(XrayNotes, ServedTextAndLists) {
  EXPECT_EQ(servedText("tag\r\n[xray] x\x01\x7f\xff\xE2\x80\xA8 \"q\" \\ é"),
            "tag\\r\\n[xray] x\\x01\\x7f\\xff\\u2028 \"q\" \\ é");
  std::vector<std::string> seven{"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(guardList(seven), "a, b, c, d, e, f, … (7 in all)");
  EXPECT_EQ(firstSix(seven), "a, b, c, d, e, f");
  seven.pop_back();
  EXPECT_EQ(guardList(seven), "a, b, c, d, e, f");
  EXPECT_FALSE(xrayNoteForRouteLog(routingNote(1, 0)));
  EXPECT_TRUE(xrayNoteForRouteLog("removed 1 masterKeyLog entr(ies): ..."));
}

}  // namespace
}  // namespace lumarin::config

namespace lumarin::config {
namespace {

TEST(XrayNormalize, HostileShapes) {
  // Nesting up to the decoder's limit is walked without recursion trouble;
  // one level more is refused.
  const int lists = 9996;  // + the document, `outbounds` and the outbound
  std::string deep =
      R"({"outbounds":[{"protocol":"vless","x":)" + std::string(lists, '[') + std::string(lists, ']') + "}]}";
  auto n = normalize(deep);
  ASSERT_FALSE(n.err) << n.err.text();
  Json out = normalizedTree(n);
  int depth = 0;
  for (const Json* v = &out["outbounds"][0]["x"]; v->is_array(); v = v->empty() ? nullptr : &(*v)[0]) {
    ++depth;
    if (v->empty()) break;
  }
  EXPECT_EQ(depth, lists);
  std::string tooDeep =
      R"({"outbounds":[{"protocol":"vless","x":)" + std::string(lists + 2, '[') + std::string(lists + 2, ']') + "}]}";
  EXPECT_EQ(normalize(tooDeep).err.text(),
            "xray config is not a JSON object: invalid character '[' exceeded max depth");

  // Long keys, huge and tiny numbers, invalid UTF-8.
  std::string longKey(1 << 20, 'K');
  auto odd = normalize("{\"outbounds\":[{\"protocol\":\"vless\",\"tag\":\"t\xff\",\"" + longKey +
                       "\":1.7976931348623157e308,\"n\":4.9e-324}],\"" + longKey + "\":{}}");
  Json t = normalizedTree(odd);
  EXPECT_EQ(t["outbounds"][0]["tag"], "t\xEF\xBF\xBD");
  EXPECT_EQ(t["outbounds"][0][longKey], 1.7976931348623157e308);
  EXPECT_EQ(t["outbounds"][0]["n"], 4.9e-324);
  EXPECT_EQ(normalize(R"({"outbounds":[{"port":1e309}]})").err.text(),
            "xray config is not a JSON object: json: cannot unmarshal number 1e309 into Go value of type float64");
}

}  // namespace
}  // namespace lumarin::config
