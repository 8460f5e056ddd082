/*
 * Tests the DNS message codec and the resolver. The first test feeds parseAnswer hand-edited
 * copies of one built query and checks that each is either refused with its own error text or
 * accepted with no addresses. The fixture tests start a local dnsmasq with fixed records and point
 * a resolver with one "udp" server at it. They then check the address order for each strategy and,
 * by counting A queries in dnsmasq's log, the answer cache. The last test aims a resolver at a
 * bound UDP socket that is never read and moves a manual clock to check that the lookup times out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "engines/singbox/dns_message.h"
#include "engines/singbox/dns_resolver.h"
#include "support/dnsmasq.h"

namespace lumarin::singbox {
namespace {

// Malformed or mismatched answers are errors, never addresses.
TEST(SingboxDnsMessage, AnswersAreCheckedAgainstTheQuestion) {
  // Query ID 0x1234; every case below is a copy of this message with some bytes changed, so only
  // those bytes decide the outcome.
  auto q = buildQuery("example.test", QueryType::A, 0x1234);
  ASSERT_TRUE(q) << q.error().text();
  // Overwrites header bytes 2 and 3, the DNS flag bytes, and leaves the ID, question and counts as
  // built.
  auto response = [&](uint8_t flags2, uint8_t flags3) {
    auto m = *q;
    m[2] = flags2;
    m[3] = flags3;
    return m;
  };
  struct Case {
    std::vector<uint8_t> msg;
    uint16_t id;
    const char* error;  // empty: no addresses, no error
  };
  // Three bytes are too short for a header; the second case is a valid response under the wrong
  // ID; the unmodified query lacks the response flag; the last case is a well-formed response with
  // no answers.
  const Case cases[] = {
      {{0x12, 0x34, 0x81}, 0x1234, "dns: short response"},
      {response(0x81, 0x80), 0x4321, "dns: response to another query"},
      {*q, 0x1234, "dns: not a response"},
      {response(0x83, 0x80), 0x1234, "dns: truncated response"},
      {response(0x81, 0x83), 0x1234, "no such host"},
      {response(0x81, 0x82), 0x1234, "server misbehaving (rcode 2)"},
      {response(0x81, 0x80), 0x1234, ""},
  };
  // Same ID but a different name: the answer is checked against the question, not only against the
  // ID.
  auto other = buildQuery("other.test", QueryType::A, 0x1234);
  ASSERT_TRUE(other);
  (*other)[2] = 0x81;
  (*other)[3] = 0x80;
  // Same name and ID, but it asks for AAAA while the parse expects A.
  auto aaaa = buildQuery("example.test", QueryType::AAAA, 0x1234);
  ASSERT_TRUE(aaaa);
  (*aaaa)[2] = 0x81;
  (*aaaa)[3] = 0x80;
  for (const auto& wrong : {*other, *aaaa}) {
    auto a = parseAnswer(wrong, "example.test", 0x1234, QueryType::A);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "dns: response to another question");
  }
  // Names compare without case and without a trailing dot.
  EXPECT_TRUE(parseAnswer(response(0x81, 0x80), "EXAMPLE.test.", 0x1234, QueryType::A));
  for (const auto& c : cases) {
    auto a = parseAnswer(c.msg, "example.test", c.id, QueryType::A);
    if (*c.error) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().text(), c.error);
    } else {
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_TRUE(a->addresses.empty());
    }
  }
  // An empty name and one of 300 characters are both refused when the query is built.
  EXPECT_FALSE(buildQuery("", QueryType::A, 1));
  EXPECT_FALSE(buildQuery(std::string(300, 'a'), QueryType::A, 1));
}

class SingboxResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
    // The entry for nowhere.test carries no address, and the strategy test expects "no such host"
    // for it. The 60 s local TTL keeps answers within their lifetime through the cache test's
    // repeated lookups. The port is read back through dns_->port() rather than fixed here.
    dns_ = std::make_unique<testing::Dnsmasq>(
        std::vector<std::string>{"tunnel.test/10.1.2.3", "dual.test/10.1.2.4", "dual.test/2001:db8::4",
                                 "v6only.test/2001:db8::6", "nowhere.test/"},
        "127.0.0.1", 0, std::vector<std::string>{"--local-ttl=60"});
    ASSERT_TRUE(dns_->ready()) << dns_->output();
  }
  // One udp server tagged d, no default server and no outbound lookup (no detour is used). The log
  // has neither a file nor a console, so nothing is written.
  Resolver resolver(bool cache = true) {
    DnsOptions o;
    o.servers.push_back(DnsServerOptions{"d", "udp", "127.0.0.1", dns_->port(), "", DomainStrategy::AsIs});
    o.disableCache = !cache;
    return Resolver(o, "", std::make_shared<EngineLog>(LogOptions{}, -1, nullptr), nullptr);
  }
  // Counts occurrences of "query[A] name" in dnsmasq's query log. Only A queries count, which is
  // why the cache test asks for IPv4Only. Each match moves the search on by one position so the
  // loop always ends.
  size_t queriesFor(const std::string& name) const {
    std::string log = dns_->queries();
    size_t n = 0;
    for (size_t p = 0; (p = log.find("query[A] " + name, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  std::unique_ptr<testing::Dnsmasq> dns_;
};

TEST_F(SingboxResolver, AsksItsUdpServerInTheStrategysOrder) {
  struct Case {
    const char* host;
    DomainStrategy strategy;
    std::vector<std::string> want;
    const char* error;
  };
  // IPv4Only and IPv6Only drop the other family. PreferIPv4 on v6only.test still returns its IPv6
  // address because no IPv4 one exists. An IP literal comes back as itself even when the strategy
  // excludes its family. Errors name both the host and the server tag.
  const Case cases[] = {
      {"tunnel.test", DomainStrategy::AsIs, {"10.1.2.3"}, ""},
      {"dual.test", DomainStrategy::AsIs, {"10.1.2.4", "2001:db8::4"}, ""},
      {"dual.test", DomainStrategy::PreferIPv6, {"2001:db8::4", "10.1.2.4"}, ""},
      {"dual.test", DomainStrategy::IPv6Only, {"2001:db8::4"}, ""},
      {"dual.test", DomainStrategy::IPv4Only, {"10.1.2.4"}, ""},
      {"v6only.test", DomainStrategy::PreferIPv4, {"2001:db8::6"}, ""},
      {"nowhere.test", DomainStrategy::AsIs, {}, "lookup nowhere.test on d: no such host"},
      {"192.0.2.9", DomainStrategy::IPv6Only, {"192.0.2.9"}, ""},
  };
  Resolver r = resolver();
  for (const auto& c : cases) {
    auto got = blockOn(r.lookup(Context::background(), c.host, c.strategy));
    if (*c.error) {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.host << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

TEST_F(SingboxResolver, AnswersAreCachedForTheirTtl) {
  for (bool cache : {true, false}) {
    Resolver r = resolver(cache);
    std::string name = cache ? "tunnel.test" : "dual.test";
    // Counts are taken as differences, because dnsmasq's log keeps growing across both passes.
    size_t before = queriesFor(name);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(blockOn(r.lookup(Context::background(), name, DomainStrategy::IPv4Only)));
    // With the cache, three lookups send one query; with the cache disabled, each lookup sends its
    // own.
    EXPECT_EQ(queriesFor(name) - before, cache ? 1u : 3u) << dns_->queries();
  }
}

TEST(SingboxResolverDown, ASilentServerFailsAfterTwoQueryTimeouts) {
  // A UDP port nobody answers on (bound, never read), on a clock the test moves.
  auto sock = blockOn(listenUdp(Context::background()));
  ASSERT_TRUE(sock);
  auto clock = std::make_shared<ManualClock>();
  // Replaces the runtime's clock so the resolver's timeouts move only when the loop advances it;
  // the old clock is put back at the end.
  auto old = Runtime::get().setClock(clock);
  DnsOptions o;
  o.servers.push_back(DnsServerOptions{"mute", "udp", "127.0.0.1", (*sock)->localAddr().port, "", DomainStrategy::AsIs});
  Resolver r(o, "", std::make_shared<EngineLog>(LogOptions{}, -1, nullptr), nullptr);
  auto fut = asio::co_spawn(Runtime::get().executor(),
                            r.lookup(Context::background(), "tunnel.test", DomainStrategy::IPv4Only), asio::use_future);
  int seconds = 0;
  // Each round waits up to 300 ms of real time for the lookup, then moves the manual clock by one
  // second. seconds ends as the simulated time the lookup took, capped at 10.
  for (; seconds < 10; ++seconds) {
    if (fut.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready) break;
    clock->advance(std::chrono::seconds(1));
  }
  // Each of the two questions waits its 2 s (a second more when the loop
  // was slow to send the second one before the clock moved).
  EXPECT_GE(seconds, 4);
  EXPECT_LE(seconds, 5);
  auto got = fut.get();
  ASSERT_FALSE(got);
  const std::string& text = got.error().text();
  // The error keeps the host-and-server prefix and still matches timeoutError underneath.
  EXPECT_EQ(text.rfind("lookup tunnel.test on mute: ", 0), 0u) << text;
  EXPECT_TRUE(is(got.error(), timeoutError())) << text;
  (*sock)->close();
  Runtime::get().setClock(old);
}

}  // namespace
}  // namespace lumarin::singbox
