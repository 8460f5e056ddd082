#include "lumarin/config/supervise/route_decision.h"

#include <gtest/gtest.h>

#include "lumarin/config/reconnect/state_dir.h"
#include "support/peers.h"

namespace lumarin::config {
namespace {

TEST(RouteDecision, WrittenInKeyOrderAndNothingWithoutAProtocol) {
  testing::TempDir dir;
  setCoreLogDir(dir.path());
  ClearRouteDecision();
  EXPECT_FALSE(SetLastRouteDecision(RouteDecision{}));
  EXPECT_EQ(ReadLastRouteDecision(), "");

  RouteDecision d;
  d.chosen = {"amneziawg/1.5", "awg", "198.51.100.7:51820", "single peer, junk, padding", 0};
  ASSERT_FALSE(SetLastRouteDecision(d));
  EXPECT_EQ(ReadLastRouteDecision(),
            R"({"chosen":{"protocol":"amneziawg/1.5","name":"awg","server":"198.51.100.7:51820",)"
            R"("reason":"single peer, junk, padding","rttMs":0},"alternatives":[]})");
  d.alternatives.push_back({"VLESS/tcp/xray", "b", "[2001:db8::1]:443", "spare", 42});
  ASSERT_FALSE(SetLastRouteDecision(d));
  EXPECT_NE(ReadLastRouteDecision().find(R"("alternatives":[{"protocol":"VLESS/tcp/xray","name":"b",)"),
            std::string::npos);
  ClearRouteDecision();
  EXPECT_EQ(ReadLastRouteDecision(), "");
  setCoreLogDir("");
}

}  // namespace
}  // namespace lumarin::config
