#include "lumarin/config/reconnect/doh_resolve.h"

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/direct.h"
#include "base/tls.h"
#include "support/nginx.h"
#include "support/servers.h"

namespace lumarin {
namespace {

using testing::Nginx;
using testing::TempDir;
using testing::TestCA;

// nginx with the test CA's certificate, answering /dns-query with a fixed
// DNS message and everything else with 503.
class DoHServer {
 public:
  explicit DoHServer(const std::string& answer) : port_(testing::freeTcpPort()) {
    testing::writeFile(dir_.file("answer.bin"), answer);
    const TestCA& ca = TestCA::get();
    nginx_ = std::make_unique<Nginx>(
        dir_,
        "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n    ssl_certificate " +
            ca.serverCertFile + ";\n    ssl_certificate_key " + ca.serverKeyFile +
            ";\n    location = /dns-query {\n      default_type application/dns-message;\n      alias " +
            dir_.file("answer.bin") + ";\n    }\n    location / { return 503; }\n  }\n",
        std::vector<std::pair<std::string, uint16_t>>{{"127.0.0.1", port_}});
  }
  bool ready() const { return nginx_->ready(); }
  // Every resolver address leads here.
  config::StreamDialFn dial() const {
    uint16_t port = port_;
    return [port](Context ctx, std::string) { return dialTcp(std::move(ctx), "127.0.0.1:" + std::to_string(port)); };
  }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Nginx> nginx_;
};

class DoHResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(addTrustedCertificatesPEM(TestCA::get().caPem)); }
  void SetUp() override {
    if (!testing::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  }
};

TEST_F(DoHResolveTest, AnswersFromTheFirstResolverThatKnowsTheName) {
  DoHServer server(testing::dnsAAnswer("vpn.test", {198, 51, 100, 7}));
  ASSERT_TRUE(server.ready());
  auto dial = server.dial();
  auto a = blockOn(dohLookupAVia({}, {"192.0.2.1", "localhost"}, "vpn.test", dial));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, "198.51.100.7");

  // A wrong TLS name fails; the next resolver answers.
  std::vector<DoHResolver> resolvers = {{"192.0.2.1", "wrong.test"}, {"192.0.2.2", "localhost"}};
  EXPECT_EQ(blockOn(resolveServerDomainIfNeeded({}, "vpn.test", dial, resolvers)), "198.51.100.7");
  // An answer to another question is not believed.
  EXPECT_FALSE(blockOn(dohLookupAVia({}, {"192.0.2.1", "localhost"}, "other.test", dial)));
  EXPECT_EQ(blockOn(resolveServerDomainIfNeeded({}, "other.test", dial, resolvers)), "");
  // IP literals need no resolver.
  EXPECT_EQ(blockOn(resolveServerDomainIfNeeded({}, "2001:db8::1", dial, {})), "2001:db8::1");
}

TEST_F(DoHResolveTest, ANonOKStatusOrNoServerFailsWithinTheLimits) {
  DoHServer server(testing::dnsAAnswer("vpn.test", {1, 2, 3, 4}));
  ASSERT_TRUE(server.ready());
  // The dial ignores the address: a resolver whose path is not /dns-query
  // cannot be reached, so make the host name's path answer 503 instead.
  auto status = blockOn(dohLookupAVia({}, {"192.0.2.1", "localhost/x"}, "vpn.test", server.dial()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "doh 192.0.2.1: status 503");
  auto closed = [](Context ctx, std::string) {
    return dialTcp(std::move(ctx), "127.0.0.1:" + std::to_string(testing::freeTcpPort()));
  };
  auto refused = blockOn(dohLookupAVia({}, {"192.0.2.1", "localhost"}, "vpn.test", closed));
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace lumarin
