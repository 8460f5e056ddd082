#include <gtest/gtest.h>

#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {
namespace {

const char* name(XrayCarve c) { return c == XrayCarve::Keep ? "keep" : c == XrayCarve::Drop ? "drop" : "narrowed"; }

TEST(DNSCarve, PortValues) {
  struct Case {
    std::string port;  // JSON
    XrayCarve want;
    std::string wantText;
  };
  const Case cases[] = {
      {"53", XrayCarve::Drop, ""},
      {"53.0", XrayCarve::Drop, ""},
      {"443", XrayCarve::Keep, ""},
      {"53.5", XrayCarve::Keep, ""},
      {"-53", XrayCarve::Keep, ""},
      {"4294967349", XrayCarve::Keep, ""},  // 2^32 + 53
      {R"("53")", XrayCarve::Drop, ""},
      {R"(" 53 ")", XrayCarve::Drop, ""},
      {R"("50-60")", XrayCarve::Narrowed, "50-52,54-60"},
      {R"("0-65535")", XrayCarve::Narrowed, "0-52,54-65535"},
      {R"("53-54")", XrayCarve::Narrowed, "54"},
      {R"("52-53")", XrayCarve::Narrowed, "52"},
      {R"("53-53")", XrayCarve::Drop, ""},
      {R"("1-53,53,54-100")", XrayCarve::Narrowed, "1-52,54-100"},
      {R"("80, 443,53")", XrayCarve::Narrowed, "80,443"},
      {R"("80,443")", XrayCarve::Keep, ""},
      {R"("54-100")", XrayCarve::Keep, ""},
      {R"("env:DNS_PORT,80")", XrayCarve::Drop, ""},
      {R"("env:DNS_PORT")", XrayCarve::Drop, ""},
      {R"("x-y,53")", XrayCarve::Keep, ""},
      {R"("53,70000")", XrayCarve::Keep, ""},
      {R"("60-50")", XrayCarve::Keep, ""},
      {R"("53,")", XrayCarve::Keep, ""},
      {R"("")", XrayCarve::Keep, ""},
      {"true", XrayCarve::Keep, ""},
      {"[53]", XrayCarve::Keep, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    XrayCarve got = xrayPortSpecCarve53(Json::parse(c.port), out);
    EXPECT_STREQ(name(got), name(c.want)) << c.port;
    EXPECT_EQ(out, c.wantText) << c.port;
  }
}

TEST(DNSCarve, Rules) {
  struct Case {
    std::string rule;
    XrayCarve want;
    std::string wantRule;  // after narrowing; empty: unchanged or dropped
  };
  const Case cases[] = {
      {R"({"network":"udp"})", XrayCarve::Narrowed, R"({"network":"udp","port":"0-52,54-65535"})"},
      {R"({"network":null,"port":null})", XrayCarve::Narrowed, R"({"network":null,"port":"0-52,54-65535"})"},
      {R"({"network":"tcp,udp","port":"53"})", XrayCarve::Drop, ""},
      {R"({"network":["TCP"],"port":53})", XrayCarve::Drop, ""},
      {R"({"network":"icmp","port":53})", XrayCarve::Keep, ""},
      {R"({"network":"","port":53})", XrayCarve::Drop, ""},
      {R"({"network":5,"port":53})", XrayCarve::Keep, ""},
      {R"({"protocol":["dns"]})", XrayCarve::Drop, ""},
      {R"({"protocol":["DNS","http"],"port":53})", XrayCarve::Narrowed, R"({"protocol":["http"],"port":53})"},
      {R"({"protocol":["","d","dn","tls"]})", XrayCarve::Narrowed, R"({"protocol":["tls"]})"},
      {R"({"protocol":["http"],"port":53})", XrayCarve::Keep, ""},
      {R"({"protocol":"dns"})", XrayCarve::Keep, ""},
      {R"({"protocol":[],"port":53})", XrayCarve::Keep, ""},
      {R"({"protocol":null,"port":"50-60"})", XrayCarve::Narrowed, R"({"protocol":null,"port":"50-52,54-60"})"},
  };
  for (const auto& c : cases) {
    Json rule = Json::parse(c.rule);
    XrayCarve got = xrayCarveDNSRule(rule);
    EXPECT_STREQ(name(got), name(c.want)) << c.rule;
    if (c.want == XrayCarve::Narrowed) {
      EXPECT_EQ(rule, Json::parse(c.wantRule)) << c.rule;
    }
    if (c.want == XrayCarve::Keep) {
      EXPECT_EQ(rule, Json::parse(c.rule)) << c.rule;
    }
  }
}

TEST(DNSCarve, GuardSuffixAndTargetsForOtherCallers) {
  Json doc = Json::parse(R"({"routing":{"rules":[{"balancerTag":"b1","port":"53,853"},{"balancerTag":"b2"},
      {"balancerTag":"b1","network":"udp"},{"outboundTag":"x","port":53}]}})");
  XrayNotes notes;
  xrayCarveDNSRoutes(
      doc,
      [](const Json& rule) -> std::string {
        auto it = rule.find("balancerTag");
        if (it == rule.end() || *it != "b1") return {};
        return "balancer b1 (it can pick direct)";
      },
      " (legacy leg selection)", notes);
  EXPECT_EQ(doc["routing"]["rules"], Json::parse(R"([{"balancerTag":"b1","port":"853"},{"balancerTag":"b2"},
      {"balancerTag":"b1","network":"udp","port":"0-52,54-65535"},{"outboundTag":"x","port":53}])"));
  EXPECT_EQ(notes, (XrayNotes{"DNS guard (legacy leg selection): dropped 0 and narrowed 2 routing rule(s) that could "
                              "send DNS (port 53 / protocol dns) outside the tunnel to balancer b1 (it can pick "
                              "direct) — DNS follows the next rule or the default route now; everything else such a "
                              "rule matched still goes where it was sent"}));
}

}  // namespace
}  // namespace lumarin::config
