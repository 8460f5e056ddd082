// FetchResource against nginx with TLS from a test CA, over the control-plane
// transport: redirect chains (same host, http to https on the same host,
// another host, five hops), statuses above 299, empty 401 and 402 answers to
// sealed requests, the session identifier and cancellation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/format.h"
#include "lumarin/config/apienc/apienc_key.h"
#include "lumarin/http/controlplane_tls.h"
#include "lumarin/methods.h"
#include "support/nginx.h"
#include "support/servers.h"

namespace lumarin {
namespace {

namespace t = lumarin::testing;

constexpr const char* kHost = "127.0.0.2";  // ports 80 and 443 of a second loopback address
constexpr const char* kSession = "6f0b2c1e-3d4a-4b5c-8d9e-0a1b2c3d4e5f";

class FetchResourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!t::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    if (!t::tcpPortFree(kHost, 80) || !t::tcpPortFree(kHost, 443))
      GTEST_SKIP() << "ports 80 and 443 of " << kHost << " are taken; the same-host rules need them";
    dir_ = new t::TempDir();
    const t::TestCA& ca = t::TestCA::get();
    std::string tls = format("  ssl_certificate %s;\n  ssl_certificate_key %s;\n", ca.serverCertFile, ca.serverKeyFile);
    std::string blocks = "  server {\n    listen 127.0.0.2:443 ssl http2;\n" + tls +
                         "    location = /ok { return 200 \"fine $server_protocol\"; }\n"
                         "    location = /same { return 302 /ok; }\n"
                         "    location = /other { return 302 https://localhost/ok; }\n"
                         "    location = /down { return 302 http://127.0.0.2:443/ok; }\n"
                         "    location = /hop1 { return 302 /ok; }\n"
                         "    location = /hop2 { return 302 /hop1; }\n"
                         "    location = /hop3 { return 302 /hop2; }\n"
                         "    location = /hop4 { return 302 /hop3; }\n"
                         "    location = /hop5 { return 302 /hop4; }\n"
                         "    location = /busy { return 503 \"busy\"; }\n"
                         "    location = /sid { add_header X-Session-Id " + std::string(kSession) +
                         "; return 200 \"with session\"; }\n"
                         "    location = /app/v1/e401 { return 401; }\n"
                         "    location = /app/v1/e402 { return 402; }\n"
                         "    error_page 401 402 /empty;\n"
                         "    location = /empty { internal; return 200 \"\"; }\n"
                         "    location = /app/v1/garbage { return 200 \"not an envelope\"; }\n"
                         "  }\n"
                         "  server {\n    listen 127.0.0.2:80;\n"
                         "    location = /up { return 301 https://127.0.0.2/ok; }\n"
                         "    location = /up-other-port { return 301 https://127.0.0.2:8443/ok; }\n"
                         "  }\n";
    nginx_ = new t::Nginx(*dir_, blocks, {{kHost, 443}, {kHost, 80}});
    ASSERT_TRUE(nginx_->ready()) << nginx_->logs();
  }
  // Trust is process state that the runtime's reset between tests drops.
  void SetUp() override { ASSERT_FALSE(http::addControlPlaneTrustedCertificatesPEM(t::TestCA::get().caPem)); }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }
  static t::TempDir* dir_;
  static t::Nginx* nginx_;
};
t::TempDir* FetchResourceTest::dir_ = nullptr;
t::Nginx* FetchResourceTest::nginx_ = nullptr;

std::string errorJSON(const InvokeMethodResult& r) {
  return r.error ? *platerrors::MarshalJSONString(r.error) : std::string("null");
}

TEST_F(FetchResourceTest, BodiesAndRedirects) {
  struct Case {
    std::string url;
    std::string value;  // expected value, or empty when an error is expected
    std::string err;    // the error's JSON
  };
  // The error JSON of a fetch whose transport failed with cause.
  auto failed = [](const std::string& url, const std::string& cause) {
    nlohmann::ordered_json j;
    j["code"] = "ERR_FETCH_CONFIG_FAILURE";
    j["message"] = "failed to fetch the URL";
    j["details"] = {{"url", url}};
    j["cause"] = {{"code", "ERR_INTERNAL_ERROR"}, {"message", cause}};
    return *goJSON(j);
  };
  std::string refusedHost = "refused: redirect to another host (the config URL carries the access token)";
  Case cases[] = {
      {"https://127.0.0.2/ok", "fine HTTP/2.0", ""},
      {"https://127.0.0.2/same", "fine HTTP/2.0", ""},
      {"http://127.0.0.2/up", "fine HTTP/2.0", ""},
      {"https://127.0.0.2/hop4", "fine HTTP/2.0", ""},
      {"https://127.0.0.2/hop5", "",
       failed("https://127.0.0.2/hop5", "Get \"https://127.0.0.2/ok\": refused: redirect chain too long")},
      {"https://127.0.0.2/other", "", failed("https://127.0.0.2/other", "Get \"https://localhost/ok\": " + refusedHost)},
      {"http://127.0.0.2/up-other-port", "",
       failed("http://127.0.0.2/up-other-port", "Get \"https://127.0.0.2:8443/ok\": " + refusedHost)},
      {"https://127.0.0.2/down", "",
       failed("https://127.0.0.2/down",
              "Get \"http://127.0.0.2:443/ok\": refused: https -> http redirect (the config URL carries the access token)")},
      {"https://127.0.0.2/busy", "",
       R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"non-successful HTTP status","details":{"body":"busy","status":"503 Service Unavailable"}})"},
      {"https://127.0.0.2/app/v1/e401", "",
       R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"non-successful HTTP status","details":{"body":"","status":"401 Unauthorized"}})"},
  };
  for (const auto& c : cases) {
    auto r = InvokeMethod(MethodFetchResource, c.url);
    if (c.err.empty()) {
      EXPECT_EQ(r.error, nullptr) << c.url << ": " << errorJSON(r);
      EXPECT_EQ(r.value, c.value) << c.url;
    } else {
      EXPECT_EQ(errorJSON(r), c.err) << c.url;
    }
  }
}

TEST_F(FetchResourceTest, SessionIdentifierOnRequest) {
  auto r = InvokeMethod(MethodFetchResource, "__rid__:r1\n__sid__\nhttps://127.0.0.2/sid");
  ASSERT_EQ(r.error, nullptr) << errorJSON(r);
  EXPECT_EQ(r.value, "__sid__:" + std::string(kSession) + "\nwith session");
  auto plain = InvokeMethod(MethodFetchResource, "https://127.0.0.2/sid");
  EXPECT_EQ(plain.value, "with session");
}

TEST_F(FetchResourceTest, SealedRequestsAndTheirReplies) {
  ASSERT_EQ(sodium_init() >= 0, true);
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  ASSERT_TRUE(apienc::apiEncInstallKey(base64::encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk),
                                                      base64::Encoding::RawURL)));
  struct Case {
    const char* url;
    const char* err;
  };
  Case cases[] = {
      {"https://127.0.0.2/app/v1/e401",
       R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"empty response to a sealed request","details":{"httpStatus":"401 Unauthorized"}})"},
      {"https://127.0.0.2/app/v1/e402",
       R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"empty response to a sealed request","details":{"httpStatus":"402 Payment Required"}})"},
      {"https://127.0.0.2/app/v1/garbage",
       R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"failed to unseal the response","details":{"httpStatus":"200 OK"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorJSON(InvokeMethod(MethodFetchResource, c.url)), c.err) << c.url;
  // A soft path is never sealed by this caller, so it is refused outright.
  auto soft = InvokeMethod(MethodFetchResource, "https://127.0.0.2/app/v1/health");
  ASSERT_NE(soft.error, nullptr);
  EXPECT_EQ(soft.error->code, "ERR_FETCH_CONFIG_FAILURE");
}

TEST_F(FetchResourceTest, CancelEndsARunningFetch) {
  // A listener that never answers: the connection is accepted by the kernel.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = format("http://127.0.0.1:%d/slow", ntohs(a.sin_port));
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    InvokeMethod("CancelFetchResource", "slow-1");
  });
  auto started = std::chrono::steady_clock::now();
  auto r = InvokeMethod(MethodFetchResource, "__rid__:slow-1\n" + url);
  canceller.join();
  close(fd);
  ASSERT_NE(r.error, nullptr);
  EXPECT_EQ(r.error->message, "failed to fetch the URL");
  EXPECT_NE(r.error->cause->message.find("context canceled"), std::string::npos) << r.error->cause->message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace lumarin
