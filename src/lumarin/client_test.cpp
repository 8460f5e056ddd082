#include "lumarin/client.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "support/peers.h"

namespace lumarin {
namespace {

std::string ssURL() { return "ss://" + base64::encode("aes-128-gcm:pw@127.0.0.1:8388", base64::Encoding::RawURL); }

TEST(ClientNew, ErrorsInOrder) {
  struct Case {
    std::string text;
    const char* code;
    const char* message;
    const char* cause;  // nullptr: no cause expected
  };
  Case cases[] = {
      {"transport: [unclosed", "ERR_INVALID_CONFIG", "config is not valid YAML", "(ERR_INTERNAL_ERROR) yaml: line "},
      {"transport: {$type: nosuch}", "ERR_INVALID_CONFIG", "unsupported config",
       "(ERR_INTERNAL_ERROR) parser \"nosuch\" for type *config.TransportPair is not available: unsupported operation"},
      {"transport: {$type: tcpudp, tcp: 7}", "ERR_INVALID_CONFIG", "failed to create transport",
       "(ERR_INTERNAL_ERROR) parser \"tcpudp\" failed: failed to parse StreamDialer: parser not specified"},
      {"transport: {$type: tcpudp}", "ERR_INVALID_CONFIG", "transport must tunnel TCP traffic", nullptr},
      {"transport: {$type: tcpudp, tcp: '" + ssURL() + "'}", "ERR_INVALID_CONFIG", "transport must tunnel UDP traffic", nullptr},
      {"transport: '" + ssURL() + "'\nreporter: {$type: http, request: {url: 'http://c/'}, interval: 30m}",
       "ERR_INVALID_CONFIG", "invalid reporter config",
       "(ERR_INTERNAL_ERROR) parser \"http\" failed: interval must be at least 1h"},
      {"transport: '" + ssURL() + "'\nreporter: {request: {url: 'http://c/'}}", "ERR_INVALID_CONFIG",
       "invalid reporter config", "(ERR_INTERNAL_ERROR) parser not specified"},
      {"transport: '" + ssURL() + "'\nreporter: {$type: nosuch}", "ERR_INVALID_CONFIG", "invalid reporter config",
       "(ERR_INTERNAL_ERROR) parser \"nosuch\" for type <nil> is not available: unsupported operation"},
  };
  for (const auto& c : cases) {
    ClientConfig cfg;
    auto r = cfg.New("", c.text);
    ASSERT_EQ(r.client, nullptr) << c.text;
    ASSERT_NE(r.error, nullptr) << c.text;
    EXPECT_EQ(r.error->code, c.code) << c.text;
    EXPECT_EQ(r.error->message, c.message) << c.text;
    if (c.cause) {
      ASSERT_NE(r.error->cause, nullptr) << c.text;
      EXPECT_EQ(r.error->cause->text().rfind(c.cause, 0), 0u) << r.error->cause->text();
    } else {
      EXPECT_EQ(r.error->cause, nullptr);
    }
  }
}

TEST(ClientNew, BuildsATunneledClientAndRunsSessions) {
  auto sink = std::make_shared<log::MemorySink>();
  log::addSink(sink);
  ClientConfig cfg;
  auto r = cfg.New("key1", "transport: '" + ssURL() + "'");
  ASSERT_EQ(r.error, nullptr) << r.error->text();
  ASSERT_NE(r.client, nullptr);
  EXPECT_EQ(r.client->streamDialer->info.firstHop, "127.0.0.1:8388");
  EXPECT_EQ(r.client->endSession(), nullptr);  // without a session: only logged
  EXPECT_TRUE(sink->contains("Ending session"));
  EXPECT_EQ(r.client->startSession(), nullptr);
  EXPECT_TRUE(sink->contains("Starting session"));
  EXPECT_EQ(r.client->endSession(), nullptr);
  log::setSinks({});
}

TEST(ClientNew, UnsafeKeyIdentifierNeverNamesACookieFile) {
  lumarin::testing::TempDir dir;
  ClientConfig cfg;
  cfg.dataDir = dir.path();
  std::string text = "transport: '" + ssURL() + "'\nreporter: {$type: http, request: {url: 'http://c/'}, enable_cookies: true}";
  for (const char* bad : {"..", ".", "a/b", "../../etc"}) {
    auto r = cfg.New(bad, text);
    ASSERT_NE(r.error, nullptr) << bad;
    EXPECT_EQ(r.error->message, "invalid reporter config");
    EXPECT_NE(r.error->cause->message.find("invalid key identifier"), std::string::npos) << r.error->cause->message;
  }
  auto ok = cfg.New("good-key", text);
  ASSERT_EQ(ok.error, nullptr) << ok.error->text();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/services/good-key"));
}

}  // namespace
}  // namespace lumarin
