// lumarinctl against a real control socket whose messages go through the
// provider's message handling over the fake platform.
#include "ctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "base/log.h"
#include "host/app_messages.h"
#include "host/last_error.h"
#include "host/lumarin_error.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/control_socket.h"
#include "support/peers.h"

namespace lumarin::ctl {
namespace {

using lumarin::testing::TempDir;

class Host final : public host::AppMessageHost {
 public:
  explicit Host(platform::TunnelPlatform& p) : p_(p) {}
  platform::TunnelPlatform& platform() override { return p_; }
  void reapplyTunnelSettings(std::function<void(Error)> completion) override {
    reapplies++;
    completion({});
  }
  void stopTunnel() override { stops++; }
  host::TunnelStatus tunnelStatus() override { return {"running", "172.16.9.1", false, 5, 7}; }
  std::atomic<int> reapplies{0}, stops{0};

 private:
  platform::TunnelPlatform& p_;
};

class Ctl : public ::testing::Test {
 protected:
  Ctl() : fake_(platform::fake::FakePlatform::Options{.appGroupContainer = dir_.path()}), host_(fake_) {
    log::setSinks({});
    auto server =
        platform::linuxos::ControlServer::start({.path = dir_.file("control.sock"), .ownerUid = ::getuid()},
                                                [this](std::string message, platform::AppMessageReply reply) {
                                                  host::handleProviderAppMessage(std::move(message), host_, reply);
                                                });
    EXPECT_TRUE(server) << server.error().text();
    if (server) server_ = std::move(*server);
  }
  ~Ctl() override { log::setSinks({log::stderrSink(log::Level::Warn)}); }

  struct Outcome {
    int rc;
    std::string out, err;
  };
  Outcome ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", dir_.file("control.sock")});
    std::ostringstream out, err;
    int rc = run(args, out, err);
    return {rc, out.str(), err.str()};
  }

  TempDir dir_;
  platform::fake::FakePlatform fake_;
  Host host_;
  std::unique_ptr<platform::linuxos::ControlServer> server_;
};

TEST_F(Ctl, SettingsMessagesReachTheProvider) {
  auto r = ctl({"split-tunnel", R"({"mode":"server","serverIps":["203.0.113.7"]})"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(fake_.appGroupSettings()->string("splitTunnel.appliedSig"), "server|203.0.113.7||");
  EXPECT_EQ(host_.reapplies, 1);

  r = ctl({"reconnect-policy", R"({"token":"abc","probeEvery":30})"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(lumarin::testing::readFile(dir_.file("reconnectPolicy.json")), R"({"token":"abc","probeEvery":30})");

  lumarin::testing::writeFile(dir_.file("policy.json"), "{ \"token\": \"def\" }\n");
  r = ctl({"reconnect-policy", dir_.file("policy.json")});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(lumarin::testing::readFile(dir_.file("reconnectPolicy.json")), "{ \"token\": \"def\" }\n");

  r = ctl({"reapply"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(host_.reapplies, 2);
}

TEST_F(Ctl, LastErrorStopAndStatus) {
  auto r = ctl({"last-error"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "no last disconnect error\n");
  host::saveLastError(fake_.standardSettings(), host::newInvalidConfigLumarinError("no config specified"));
  r = ctl({"last-error"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "errorCode: ERR_INVALID_CONFIG\nerrorJson: {\"code\":\"ERR_INVALID_CONFIG\",\"message\":\"no config "
            "specified\"}\n");

  r = ctl({"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "state: running\ntunnel address: 172.16.9.1\nudp: off\nbytes up: 5\nbytes down: 7\nudp datagrams "
            "dropped: 0\n");

  r = ctl({"stop"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "stopping\n");
  EXPECT_EQ(host_.stops, 1);
}

TEST_F(Ctl, RefusesBadInputAndReportsFailures) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  };
  lumarin::testing::writeFile(dir_.file("notpolicy"), "probeEvery=30");
  const Case cases[] = {
      {{}, 2, "usage: lumarinctl"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"split-tunnel"}, 2, "wrong arguments for split-tunnel"},
      {{"status", "extra"}, 2, "wrong arguments for status"},
      {{"split-tunnel", "[1]"}, 1, "the split-tunnel settings: not a JSON object"},
      {{"reconnect-policy", dir_.file("missing")}, 1, ": cannot be read"},
      {{"reconnect-policy", dir_.file("notpolicy")}, 1, "notpolicy: not a JSON object"},
  };
  for (const Case& c : cases) {
    auto r = ctl(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(host_.reapplies, 0);

  std::ostringstream out, err;
  EXPECT_EQ(run({"--socket", dir_.file("nobody.sock"), "status"}, out, err), 1);
  EXPECT_NE(err.str().find("nobody.sock: "), std::string::npos) << err.str();
}

}  // namespace
}  // namespace lumarin::ctl
