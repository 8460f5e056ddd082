// The TCP check over routes that really fail: the core's loop runs in a
// namespace of the test's own whose only way to the probe server is a veth
// route that the test deletes, blocks and puts back.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "base/direct.h"
#include "lumarin/connectivity/connectivity.h"
#include "support/netns_pair.h"
#include "support/nginx.h"

namespace lumarin::connectivity {
namespace {

namespace t = lumarin::testing;

class ConnectivityNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    auto p = t::NetnsPair::create();
    if (!p) GTEST_SKIP() << p.error();
    pair_ = std::move(*p);
    nginx_ = std::make_unique<t::Nginx>(dir_,
                                        "  server {\n    listen 10.77.0.1:80;\n"
                                        "    location = /generate_204 { return 204; }\n  }\n",
                                        std::vector<std::pair<std::string, uint16_t>>{},
                                        std::vector<std::string>{"ip", "netns", "exec", pair_->b()});
    ASSERT_TRUE(pair_->waitTcp(pair_->b(), "10.77.0.1", 80)) << nginx_->logs();
    onLoop_ = std::make_unique<t::LoopInNetns>(pair_->a());
    ASSERT_TRUE(onLoop_->ok());
    setRetryNoteFn([this](const std::string& note) {
      std::lock_guard lk(mu_);
      notes_.push_back(note);
    });
  }
  void TearDown() override {
    setRetryNoteFn(nullptr);
    onLoop_.reset();
    nginx_.reset();
    pair_.reset();
  }

  TCPCheckOutcome check() {
    return blockOn(checkTCPWithLocalRetry(kTCPCheckBudget, newTcpDialer(), {"http://10.77.0.1/generate_204"}));
  }
  std::vector<std::string> notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  void ipA(std::vector<std::string> args) {
    auto r = pair_->ip(pair_->a(), std::move(args));
    ASSERT_EQ(r.status, 0) << r.output;
  }

  t::TempDir dir_;
  std::unique_ptr<t::NetnsPair> pair_;
  std::unique_ptr<t::Nginx> nginx_;
  std::unique_ptr<t::LoopInNetns> onLoop_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(ConnectivityNetns, ADeletedRouteThatComesBackIsWaitedFor) {
  auto first = check();
  EXPECT_FALSE(first.err) << first.err.text();
  EXPECT_FALSE(first.retried);

  ipA({"route", "del", "10.77.0.0/24", "dev", t::NetnsPair::kLinkA});
  auto pending = std::async(std::launch::async, [this] { return check(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ipA({"route", "add", "10.77.0.0/24", "dev", t::NetnsPair::kLinkA, "src", "10.77.0.2"});
  auto r = pending.get();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.retried);
  auto n = notes();
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n.front(),
            "the device has no route to the server yet (network is unreachable) - repeating the connectivity check "
            "in 1.5 s (round 2)");
  EXPECT_EQ(n.back().rfind("connectivity check passed on round ", 0), 0u) << n.back();
  EXPECT_NE(n.back().find("the device's route came back"), std::string::npos) << n.back();
}

TEST_F(ConnectivityNetns, AnUnreachableRouteFailsAfterTheRetryWindow) {
  ipA({"route", "add", "unreachable", "10.77.0.1/32"});
  auto r = check();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(noRouteMark(r.err), "no route to host") << r.err.text();
  auto n = notes();
  ASSERT_GE(n.size(), 2u);
  for (size_t i = 0; i + 1 < n.size(); ++i)
    EXPECT_EQ(n[i], format("the device has no route to the server yet (no route to host) - repeating the "
                           "connectivity check in 1.5 s (round %d)",
                           i + 2));
  EXPECT_EQ(n.back().rfind("the device still has no route to the server (no route to host) after ", 0), 0u) << n.back();
  EXPECT_NE(n.back().find(" s - reporting the failure"), std::string::npos) << n.back();
}

}  // namespace
}  // namespace lumarin::connectivity
