#include "host/app_messages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "host/last_error.h"
#include "host/lumarin_error.h"
#include "host/split_tunnel_state.h"
#include "platform/fake/fake_platform.h"
#include "support/peers.h"

namespace lumarin::host {
namespace {

using lumarin::testing::TempDir;

class RecordingHost final : public AppMessageHost {
 public:
  explicit RecordingHost(platform::TunnelPlatform& p) : platform_(p) {}
  platform::TunnelPlatform& platform() override { return platform_; }
  void reapplyTunnelSettings(std::function<void(Error)> completion) override {
    reapplies++;
    completion(applyError);
  }
  void stopTunnel() override { stops++; }
  TunnelStatus tunnelStatus() override { return status; }

  int reapplies = 0;
  int stops = 0;
  Error applyError;
  TunnelStatus status;

 private:
  platform::TunnelPlatform& platform_;
};

class AppMessages : public ::testing::Test {
 protected:
  AppMessages() : fake_(platform::fake::FakePlatform::Options{.appGroupContainer = dir_.path()}), host_(fake_) {
    log::setSinks({sink_});
  }
  ~AppMessages() override { log::setSinks({log::stderrSink(log::Level::Warn)}); }

  // Sends one message; the reply must come exactly once, before the call returns.
  std::optional<std::string> send(const std::string& message) {
    int calls = 0;
    std::optional<std::string> reply;
    handleProviderAppMessage(message, host_, [&](std::optional<std::string> r) {
      calls++;
      reply = std::move(r);
    });
    EXPECT_EQ(calls, 1) << message;
    return reply;
  }
  // Log lines since the last call, as "LEVEL message".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    sink_->clear();
    return out;
  }

  TempDir dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  platform::fake::FakePlatform fake_;
  RecordingHost host_;
};

using Lines = std::vector<std::string>;

TEST_F(AppMessages, SplitTunnelPersistsAndReappliesOnlyOnChange) {
  const std::string msg = R"({"splitTunnel": {"mode": "manual", "userIps": ["10.9.8.7"], "combineServer": true}})";
  stBeginSession(false);
  lines();
  EXPECT_EQ(send(msg), std::nullopt);
  EXPECT_TRUE(stSessionKnown());
  EXPECT_EQ(host_.reapplies, 1);
  EXPECT_EQ(lines(), Lines{"INFO IPC: setSplitTunnel (changed) -> reapply routes"});
  EXPECT_EQ(fake_.appGroupSettings()->string("splitTunnel.appliedSig"), "manual||10.9.8.7|+server");

  EXPECT_EQ(send(msg), std::nullopt);
  EXPECT_EQ(host_.reapplies, 1);
  EXPECT_EQ(lines(), Lines{});

  host_.applyError = Error::make("routes refused");
  send(R"({"splitTunnel": {"mode": "off"}})");
  EXPECT_EQ(host_.reapplies, 2);
  EXPECT_EQ(lines(), (Lines{"INFO IPC: setSplitTunnel (changed) -> reapply routes",
                            "ERROR split-tunnel reapply failed: routes refused"}));

  // Not an object: nothing stored, but this session's config counts as arrived.
  stBeginSession(false);
  lines();
  EXPECT_EQ(send(R"({"splitTunnel": "manual"})"), std::nullopt);
  EXPECT_TRUE(stSessionKnown());
  EXPECT_EQ(host_.reapplies, 2);
  EXPECT_EQ(lines(), Lines{});
}

// A field of the wrong type reads as absent: the rest is stored and the
// session's config counts as arrived.
TEST_F(AppMessages, MisshapenSplitTunnelFieldsReadAsAbsent) {
  stBeginSession(false);
  lines();
  const std::string msg = R"({"splitTunnel": {"mode": "server", "serverIps": "203.0.113.7"}})";
  EXPECT_EQ(send(msg), std::nullopt);
  EXPECT_TRUE(stSessionKnown());
  EXPECT_EQ(host_.reapplies, 1);
  EXPECT_EQ(fake_.appGroupSettings()->string("splitTunnel.mode"), "server");
  EXPECT_EQ(fake_.appGroupSettings()->stringArray("splitTunnel.serverIps"), std::nullopt);
  EXPECT_EQ(lines(), Lines{"INFO IPC: setSplitTunnel (changed) -> reapply routes"});
}

TEST_F(AppMessages, ReconnectPolicyIsHandedOverWhenItChanges) {
  const std::string path = dir_.file("reconnectPolicy.json");
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return st.st_ino;
  };
  const std::string changed = "INFO IPC: reconnectPolicy changed -> reconnectPolicy.json (NE supervisor re-reads live)";

  EXPECT_EQ(send(R"({"reconnectPolicy": {"a": 1, "token": "t/1"}})"), std::nullopt);
  EXPECT_EQ(lumarin::testing::readFile(path), R"({"a":1,"token":"t/1"})");
  EXPECT_EQ(lines(), Lines{changed});
  auto first = inode();
  EXPECT_EQ(send(R"({"reconnectPolicy": {"a": 1, "token": "t/1"}})"), std::nullopt);
  EXPECT_EQ(inode(), first);  // not rewritten
  EXPECT_EQ(lines(), Lines{});

  send(R"({"reconnectPolicy": "{\"b\": 2}"})");
  EXPECT_EQ(lumarin::testing::readFile(path), R"({"b": 2})");
  EXPECT_EQ(lines(), Lines{changed});

  // Neither text nor object: nothing happens.
  send(R"({"reconnectPolicy": 5})");
  EXPECT_EQ(lumarin::testing::readFile(path), R"({"b": 2})");
  EXPECT_EQ(lines(), Lines{});

  // A link planted at the file's place is replaced, not written through.
  lumarin::testing::writeFile(dir_.file("elsewhere"), "keep");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), path.c_str()), 0);
  send(R"({"reconnectPolicy": "x"})");
  EXPECT_EQ(lumarin::testing::readFile(dir_.file("elsewhere")), "keep");
  EXPECT_EQ(lumarin::testing::readFile(path), "x");
  inode();
}

TEST(AppMessagesNoContainer, ReconnectPolicyIsIgnored) {
  platform::fake::FakePlatform fake;
  RecordingHost host(fake);
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  int calls = 0;
  handleProviderAppMessage(R"({"reconnectPolicy": {"a": 1}})", host, [&](auto r) {
    calls++;
    EXPECT_EQ(r, std::nullopt);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sink->records().empty());
  EXPECT_EQ(handOverReconnectPolicy(std::nullopt, "x"), PolicyHandOver::noContainer);
  log::setSinks({log::stderrSink(log::Level::Warn)});
}

TEST_F(AppMessages, TextRequests) {
  // Nothing stored yet (as after a successful start).
  EXPECT_EQ(send("fetchLastDisconnectDetailedJsonError"), std::nullopt);
  saveLastError(fake_.standardSettings(), newInvalidConfigLumarinError("no config specified"));
  auto reply = send("fetchLastDisconnectDetailedJsonError");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply, fake_.standardSettings().data("lastDisconnectError"));
  EXPECT_EQ(decodeLastErrorIPCData(*reply)->errorCode, "ERR_INVALID_CONFIG");

  EXPECT_EQ(send("reapplyTunnelSettings"), std::nullopt);
  EXPECT_EQ(host_.reapplies, 1);
  host_.applyError =
      platformErrorObjectAsError({"NetworkSettingsErrorDomain", 2, {{"NSLocalizedDescription", "bad route"}}});
  send("reapplyTunnelSettings");
  EXPECT_EQ(lines(), (Lines{"INFO IPC: reapplyTunnelSettings", "INFO IPC: reapplyTunnelSettings",
                            "ERROR reapplyTunnelSettings failed: bad route"}));

  host_.status = {"running", "10.111.222.0", true, 1234, 99, 3};
  auto status = send("tunnelStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(
      *status,
      R"({"state":"running","tunnelAddress":"10.111.222.0","udp":true,"bytesUp":1234,"bytesDown":99,"udpDropped":3})");
  EXPECT_EQ(decodeTunnelStatus(*status), host_.status);
  EXPECT_EQ(send("stopTunnel"), "ok");
  EXPECT_EQ(host_.stops, 1);
  lines();

  // Anything else is an invalid call: exact texts only, JSON that is not
  // one of the two objects, non-UTF-8 bytes shown as replacement characters.
  const std::pair<std::string, std::string> invalid[] = {
      {"reapplyTunnelSettings\n", "reapplyTunnelSettings\n"},
      {" fetchLastDisconnectDetailedJsonError", " fetchLastDisconnectDetailedJsonError"},
      {R"("reapplyTunnelSettings")", R"("reapplyTunnelSettings")"},
      {R"({"other": 1})", R"({"other": 1})"},
      {R"(["splitTunnel"])", R"(["splitTunnel"])"},
      {"{\"splitTunnel\": ", "{\"splitTunnel\": "},
      {"caf\xc3\xa9 \xff\xc0!", "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd!"},
      {std::string(300, '[') + std::string(300, ']'), std::string(300, '[') + std::string(300, ']')},
      {"", ""},
  };
  for (const auto& [msg, shown] : invalid) {
    EXPECT_EQ(send(msg), std::nullopt) << msg;
    EXPECT_EQ(lines(), Lines{"WARN Invalid Extension IPC call: " + shown});
  }
  EXPECT_EQ(host_.reapplies, 2);
  EXPECT_EQ(host_.stops, 1);
}

TEST(TunnelStatus, DecoderRejectsOtherReplies) {
  for (std::string bad :
       {"", "null", "[]", R"({"state":"running"})",
        R"({"state":"running","tunnelAddress":"","udp":1,"bytesUp":1,"bytesDown":2})",
        R"({"state":"running","tunnelAddress":"","udp":true,"bytesUp":-1,"bytesDown":2})",
        R"({"state":"running","tunnelAddress":"","udp":true,"bytesUp":1,"bytesDown":2,"udpDropped":"7"})"}) {
    auto r = decodeTunnelStatus(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "tunnel status: not a status object");
  }
  // A tunnel that does not count drops yet answers without the key.
  auto older = decodeTunnelStatus(R"({"state":"running","tunnelAddress":"","udp":true,"bytesUp":1,"bytesDown":2})");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->udpDropped, 0u);
}

}  // namespace
}  // namespace lumarin::host
