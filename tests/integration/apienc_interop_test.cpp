// The API envelope against an independently written control plane
// (apienc_peer.py, PyNaCl): it opens our sealed GET and POST requests with its
// private key, checks the header and payload texts, and answers with sealed
// replies of several kinds, one of them reusing our nonce.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/url.h"
#include "lumarin/config/apienc/apienc.h"
#include "support/peers.h"

namespace lumarin {
namespace {

namespace t = lumarin::testing;
using namespace apienc;

constexpr const char* kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUUIDUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

struct HttpReply {
  int status = 0;
  std::string body;
  std::string error;  // empty when the exchange completed
};

// One HTTP/1.0 exchange with the peer on loopback, every wait bounded.
HttpReply httpExchange(uint16_t port, const std::string& method, const std::string& url, const std::string& body) {
  HttpReply r;
  auto u = parseUrl(url);
  if (!u) return {0, "", u.error().text()};
  std::string target = u->rawPath.empty() ? u->path : u->rawPath;
  if (!u->rawQuery.empty()) target += "?" + u->rawQuery;
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {0, "", "socket failed"};
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    r.error = "connect failed";
  } else if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    r.error = "send failed";
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        r.error = "recv failed or timed out";
        break;
      }
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!r.error.empty()) return r;
  size_t sp = raw.find(' ');
  size_t end = raw.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return {0, "", "malformed reply: " + raw};
  r.status = std::atoi(raw.c_str() + sp + 1);
  r.body = raw.substr(end + 4);
  return r;
}

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class ApiEncInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<t::TempDir>();
    const std::string ready = dir_->file("ready");
    peer_ = std::make_unique<t::Child>(t::Child::start(
        {python(), std::string(LUMARIN_SOURCE_DIR) + "/tests/integration/apienc_peer.py", ready}, dir_->file("log")));
    for (int i = 0; i < 200 && !std::filesystem::exists(ready) && peer_->running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(ready)) {
      startFailure_ = peer_->log();
      return;
    }
    std::istringstream in(t::readFile(ready));
    in >> port_ >> keyText_;
  }
  static void TearDownTestSuite() {
    peer_.reset();
    dir_.reset();
  }

  void SetUp() override {
    if (startFailure_.find("PyNaCl is missing") != std::string::npos)
      GTEST_SKIP() << "PyNaCl is not installed (scripts/setup installs python3-nacl)";
    ASSERT_TRUE(startFailure_.empty() && port_ != 0) << "peer did not start: " << startFailure_;
    ASSERT_TRUE(apiEncInstallKey(keyText_)) << keyText_;
  }

  std::string url(const std::string& pathAndQuery) const {
    return format("http://127.0.0.1:%d%s", port_, pathAndQuery);
  }

  // The peer's view of a request, from its opened reply.
  struct Seen {
    std::string header, payload;
  };
  static Seen seen(const std::string& plaintext) {
    auto j = nlohmann::json::parse(plaintext, nullptr, false);
    if (!j.is_object() || !j["header"].is_string() || !j["payload"].is_string()) return {};
    return {j["header"].get<std::string>(), j["payload"].get<std::string>()};
  }

  std::string headerPrefix(const std::string& method, const std::string& path) const {
    return format("{\"m\":%q,\"p\":%q,\"t\":", method, path);
  }

  inline static std::unique_ptr<t::TempDir> dir_;
  inline static std::unique_ptr<t::Child> peer_;
  inline static std::string startFailure_;
  inline static int port_ = 0;
  inline static std::string keyText_;
};

TEST_F(ApiEncInterop, PeerOpensSealedGET) {
  const std::string u = kUUID, U = kUUIDUpper;
  struct Case {
    std::string pathAndQuery, path, payload;
  };
  const Case cases[] = {
      {"/app/v1/user/servers?b=2&a=1&a=9#frag", "/app/v1/user/servers", R"({"a":"1","b":"2"})"},
      {"/FENLO/" + U + "?token=old", "/app/v1/user/location", R"({"token":")" + U + R"("})"},
      {"/kwu/" + u + "/devices?token=old&x=%3C%26%3E", "/app/v1/user/location", R"({"x":"\u003c\u0026\u003e"})"},
      {"/zelqa/abcdefghijklmnop?n=%E2%86%92%C3%BC", "/zelqa/abcdefghijklmnop", "{\"n\":\"\u2192\u00fc\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathAndQuery);
    auto sealed = APIEncSealGET(url(c.pathAndQuery));
    ASSERT_TRUE(sealed.sealed);
    auto reply = httpExchange(port_, "GET", sealed.url, "");
    ASSERT_EQ(reply.error, "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto opened = APIEncOpenReply(sealed.state, reply.status, reply.body);
    ASSERT_TRUE(opened.ok);
    auto view = seen(opened.plaintext);
    EXPECT_TRUE(view.header.starts_with(headerPrefix("GET", c.path))) << view.header;
    EXPECT_EQ(view.payload, c.payload);
  }
}

TEST_F(ApiEncInterop, PeerOpensSealedPOST) {
  const std::string body = "{\"bytes\":12,\"note\":\"<\u00fc>\"}";
  auto sealed = APIEncSealPOST(url("/app/v1/stats?b=2&a=1"), body);
  ASSERT_TRUE(sealed.sealed);
  EXPECT_EQ(sealed.url, url("/app/v1/stats?e=1"));
  auto reply = httpExchange(port_, "POST", sealed.url, sealed.body);
  ASSERT_EQ(reply.error, "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto opened = APIEncOpenReply(sealed.state, reply.status, reply.body);
  ASSERT_TRUE(opened.ok);
  auto view = seen(opened.plaintext);
  EXPECT_TRUE(view.header.starts_with(headerPrefix("POST", "/app/v1/stats"))) << view.header;
  EXPECT_EQ(
      view.payload,
      "{\"__b\":\"{\\\"bytes\\\":12,\\\"note\\\":\\\"\\u003c\u00fc\\u003e\\\"}\",\"__q\":{\"a\":\"1\",\"b\":\"2\"}}");
}

// The peer's checks bite: an envelope sealed for POST sent as a GET names the
// wrong method in its header.
TEST_F(ApiEncInterop, PeerRefusesAMismatchedHeader) {
  auto post = APIEncSealPOST(url("/app/v1/stats"), "x");
  ASSERT_TRUE(post.sealed);
  auto reply = httpExchange(port_, "GET", url("/app/v1/stats?e=1&q=" + post.body), "");
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("header method"), std::string::npos) << reply.body;
}

TEST_F(ApiEncInterop, Replies) {
  struct Case {
    std::string mode;
    int status;
    bool ok;
    bool hasContent;
  };
  const Case cases[] = {
      {"plain", 200, true, true},      {"padded", 200, true, true},    {"spaced", 200, true, true},
      {"error500", 500, true, true},   {"echo", 200, false, false},    {"otherkey", 200, false, false},
      {"empty204", 204, false, false}, {"empty404", 404, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      const std::string target = url("/app/v1/user/servers?reply=" + c.mode);
      RequestState state;
      HttpReply reply;
      if (method == "GET") {
        auto sealed = APIEncSealGET(target);
        ASSERT_TRUE(sealed.sealed);
        state = sealed.state;
        reply = httpExchange(port_, method, sealed.url, "");
      } else {
        auto sealed = APIEncSealPOST(target, "{}");
        ASSERT_TRUE(sealed.sealed);
        state = sealed.state;
        reply = httpExchange(port_, method, sealed.url, sealed.body);
      }
      ASSERT_EQ(reply.error, "");
      ASSERT_EQ(reply.status, c.status) << reply.body;
      auto opened = APIEncReadReply(state, reply.status, reply.body, Error());
      EXPECT_EQ(opened.ok, c.ok);
      if (c.hasContent) {
        EXPECT_TRUE(seen(opened.plaintext).header.starts_with(headerPrefix(method, "/app/v1/user/servers")))
            << opened.plaintext;
      } else {
        EXPECT_EQ(opened.plaintext, "");
      }
      if (c.mode == "echo") {
        // The peer's box is valid: with the nonce entry gone it opens.
        auto again = APIEncOpenResponse(state, reply.body);
        EXPECT_TRUE(again.ok);
        EXPECT_TRUE(seen(again.plaintext).header.starts_with(headerPrefix(method, "/app/v1/user/servers")));
      }
    }
  }
}

}  // namespace
}  // namespace lumarin
