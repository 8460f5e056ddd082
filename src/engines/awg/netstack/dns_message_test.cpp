// DNS answers built by hand: what is believed, and what is refused as not
// being the answer to our query.
#include "engines/awg/netstack/dns_message.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace lumarin::awg::netstack::dns {
namespace {

// A DNS message: header fields, one question, answer records.
struct Msg {
  uint16_t id = 0x1234;
  uint16_t flags = 0x8180;  // response, recursion desired and available, no error
  std::string qname = "a.test";
  uint16_t qtype = 1;
  bool question = true;
  std::vector<std::vector<uint8_t>> answers;

  static void name(std::vector<uint8_t>& out, const std::string& n) {
    size_t at = 0;
    while (at < n.size()) {
      size_t dot = n.find('.', at);
      if (dot == std::string::npos) dot = n.size();
      out.push_back(static_cast<uint8_t>(dot - at));
      out.insert(out.end(), n.begin() + static_cast<long>(at), n.begin() + static_cast<long>(dot));
      at = dot + 1;
    }
    out.push_back(0);
  }
  static void u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  // An answer record for owner (a pointer to the question's name when empty).
  Msg& record(uint16_t type, std::vector<uint8_t> rdata, const std::string& owner = "") {
    std::vector<uint8_t> r;
    if (owner.empty()) {
      r = {0xc0, 12};
    } else {
      name(r, owner);
    }
    u16(r, type);
    u16(r, 1);
    r.insert(r.end(), {0, 0, 0, 60});
    u16(r, static_cast<uint16_t>(rdata.size()));
    r.insert(r.end(), rdata.begin(), rdata.end());
    answers.push_back(std::move(r));
    return *this;
  }
  Msg& a(const char* ip, const std::string& owner = "") {
    std::vector<uint8_t> b(4);
    inet_pton(AF_INET, ip, b.data());
    return record(1, b, owner);
  }
  Msg& aaaa(const char* ip) {
    std::vector<uint8_t> b(16);
    inet_pton(AF_INET6, ip, b.data());
    return record(28, b);
  }
  Msg& cname(const std::string& target) {
    std::vector<uint8_t> b;
    name(b, target);
    return record(5, b);
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    u16(out, id);
    u16(out, flags);
    u16(out, question ? 1 : 0);
    u16(out, static_cast<uint16_t>(answers.size()));
    u16(out, 0);
    u16(out, 0);
    if (question) {
      name(out, qname);
      u16(out, qtype);
      u16(out, 1);
    }
    for (auto& r : answers) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
};

TEST(AwgDnsMessage, QueryAsksOneRecursiveQuestion) {
  auto q = buildQuery("a.test", QType::AAAA, 0xbeef);
  ASSERT_TRUE(q);
  Msg want;
  want.id = 0xbeef;
  want.flags = 0x0100;
  want.qtype = 28;
  EXPECT_EQ(*q, want.bytes());
  const std::string longLabel(64, 'x');
  for (std::string bad : {std::string(), std::string("a..test"), std::string("bad name"), std::string("a.test\\.x"),
                          std::string(".lead"), longLabel + ".test"}) {
    auto r = buildQuery(bad, QType::A, 1);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), format("invalid domain name %q", bad));
  }
}

TEST(AwgDnsMessage, AnswersAreReadOnlyWhenTheyAnswerOurQuery) {
  struct Case {
    const char* what;
    Msg msg;
    QType type;
    std::vector<std::string> want;  // the addresses, when read
    int rcode = 0;
    bool truncated = false;
    const char* error = nullptr;
  };
  auto cname = Msg{};
  cname.cname("b.test").a("10.0.0.7", "b.test");
  auto mixed = Msg{};
  mixed.a("10.0.0.1").aaaa("fd00::1").a("10.0.0.2");
  auto six = Msg{};
  six.qtype = 28;
  six.aaaa("fd00::1").aaaa("fd00::2");
  auto trunc = Msg{};
  trunc.flags |= 0x0200;
  auto nx = Msg{};
  nx.flags = 0x8183;
  auto other = Msg{};
  other.qname = "evil.test";
  other.a("6.6.6.6");
  auto wrongId = Msg{};
  wrongId.id = 0x4321;
  wrongId.a("6.6.6.6");
  auto query = Msg{};
  query.flags = 0x0100;
  auto noQuestion = Msg{};
  noQuestion.question = false;
  auto wrongType = Msg{};
  wrongType.qtype = 28;
  wrongType.a("6.6.6.6");
  auto cut = Msg{};
  cut.a("10.0.0.1");
  auto cutBytes = cut.bytes();
  cutBytes.resize(cutBytes.size() - 2);

  Case cases[] = {
      {"a CNAME chain", cname, QType::A, {"10.0.0.7"}},
      {"records of the other family are skipped", mixed, QType::A, {"10.0.0.1", "10.0.0.2"}},
      {"AAAA", six, QType::AAAA, {"fd00::1", "fd00::2"}},
      {"no records (no data)", Msg{}, QType::A, {}},
      {"truncated", trunc, QType::A, {}, 0, true},
      {"no such name", nx, QType::A, {}, 3},
      {"another question", other, QType::A, {}, 0, false, "malformed DNS answer: the question is not ours"},
      {"another identifier",
       wrongId,
       QType::A,
       {},
       0,
       false,
       "malformed DNS answer: identifier does not match the query"},
      {"a query, not a response", query, QType::A, {}, 0, false, "malformed DNS answer: not a response"},
      {"no question", noQuestion, QType::A, {}, 0, false, "malformed DNS answer: the question is missing"},
      {"another type", wrongType, QType::A, {}, 0, false, "malformed DNS answer: the question is not ours"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parseAnswer(c.msg.bytes(), "a.test", c.type, 0x1234);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->addresses, c.want);
    EXPECT_EQ(r->rcode, c.rcode);
    EXPECT_EQ(r->truncated, c.truncated);
  }
  auto r = parseAnswer(cutBytes, "a.test", QType::A, 0x1234);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("malformed DNS answer: ", 0), 0u) << r.error().text();
  auto shortMsg = parseAnswer(std::vector<uint8_t>{0x12, 0x34, 0x81}, "a.test", QType::A, 0x1234);
  ASSERT_FALSE(shortMsg);
  EXPECT_EQ(shortMsg.error().text(), "malformed DNS answer: shorter than its header");
}

}  // namespace
}  // namespace lumarin::awg::netstack::dns
