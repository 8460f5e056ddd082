// The method table of a process that hosts the core, after its one explicit
// registration: every method of the interface answers, none falls through to
// "unsupported method".
#include "lumarin/core.h"

#include <gtest/gtest.h>

#include "lumarin/config/reconnect/state_dir.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/methods.h"
#include "lumarin/tun2socks/session_traffic.h"
#include "support/peers.h"

namespace lumarin {
namespace {

// Every method name of the interface.
// clang-format off
const char* const kInterface[] = {
    "ParseTunnelConfig", "FetchResource",          "CancelFetchResource", "EraseServiceStorage",
    "CloseVPN",          "EstablishVPN",           "SetVPNStateChangeListener",
    "GetSingboxLogs",    "SetSingboxLogDir",       "NoteTunnelStop",      "GetTunnelExitInfo",
    "UplinkEndpoints",   "ResolveMirrorTXT",       "OnClientAbandoned",   "GetReconnectState",
    "SetReconnectPolicy", "SetReconnectPolicyPath", "ClearSingboxReuse",  "TunnelLivenessProbe",
    "DeferredUDPVerdict", "SetDevicePathDenied",   "GetLastRouteDecision", "SetSplitTunnelBypass",
    "GetLastSessionTraffic",
};
// clang-format on

class CoreMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    registerCoreMethods();
    setCoreLogDir(dir_.path());
  }
  void TearDown() override { setCoreLogDir(""); }
  lumarin::testing::TempDir dir_;
};

TEST_F(CoreMethods, EveryInterfaceMethodIsKnown) {
  for (const char* m : kInterface) {
    SCOPED_TRACE(m);
    // Inputs that change nothing lasting: a reconnect policy path is left
    // alone, an empty bypass list and device-path text clear.
    auto r = InvokeMethod(m, std::string(m) == "SetReconnectPolicy" ? "{}" : "");
    if (r.error) {
      EXPECT_EQ(r.error->message.find("unsupported method"), std::string::npos) << r.error->text();
    }
  }
}

// The methods of the tunnel, connectivity and split subsystems answer as
// the interface says, in any process that registered the core.
TEST_F(CoreMethods, SubsystemMethodsAnswerTheirValues) {
  struct Case {
    const char* method;
    const char* input;
    std::string value;
  } cases[] = {
      {"DeferredUDPVerdict", "", ""},  // no check has run
      {"SetDevicePathDenied", "0", ""},
      {"SetSplitTunnelBypass", "192.0.2.0/24", ""},
      {"SetSplitTunnelBypass", "", ""},
      {"GetLastSessionTraffic", "", ""},  // no session has ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = InvokeMethod(c.method, c.input);
    EXPECT_EQ(r.error, nullptr) << r.error->text();
    EXPECT_EQ(r.value, c.value);
  }
  lumarin::testing::writeFile(stateFilePath(tun2socks::kTrafficFileName), "1200 3400");
  auto traffic = InvokeMethod("GetLastSessionTraffic", "");
  EXPECT_EQ(traffic.value, R"({"up":1200,"down":3400,"total":4600})");
}

TEST(CoreDeps, CoreTunnelDepsCarryEveryCollaboratorOfThisBuild) {
  tun2socks::TunnelDeps d = coreTunnelDeps();
  EXPECT_TRUE(d.attachDeferredUDPVerdict);
  EXPECT_TRUE(d.resetDeferredUDPVerdict);
  EXPECT_NE(d.udpCheck, nullptr);
  ASSERT_TRUE(d.udpCheckResolver);
  // The tunnel's re-probes ask the host's configured resolver, read at each
  // check.
  connectivity::setDNSProbeResolver({"127.0.0.1", 5353});
  EXPECT_EQ(d.udpCheckResolver().str(), "127.0.0.1:5353");
  connectivity::setDNSProbeResolver(connectivity::kDefaultDNSProbeResolver);
  EXPECT_EQ(d.udpCheckResolver().str(), "1.1.1.1:53");
  EXPECT_TRUE(d.splitSessions);
  EXPECT_NE(d.classifyDirectPacket, nullptr);
}

}  // namespace
}  // namespace lumarin
