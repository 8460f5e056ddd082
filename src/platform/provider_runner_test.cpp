#include "platform/provider_runner.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_platform.h"

namespace lumarin::platform {
namespace {

using fake::FakePlatform;

// A provider whose start and stop keep their completions for the test.
class HeldProvider final : public PacketTunnelProviderBase {
 public:
  using PacketTunnelProviderBase::PacketTunnelProviderBase;
  void startTunnelWithOptions(std::optional<std::string> options, std::function<void(Error)> completion) override {
    calls.push_back("start " + options.value_or("-"));
    startDone = std::move(completion);
  }
  void stopTunnelWithReason(StopReason reason, std::function<void()> completion) override {
    calls.push_back("stop " + std::to_string(static_cast<long>(reason)));
    cancelTunnelWithError({});  // as the host's stop sequence does
    completion();
  }
  void handleAppMessage(std::string message, AppMessageReply completion) override {
    calls.push_back("message " + message);
    completion("re: " + message);
  }
  std::vector<std::string> calls;
  std::function<void(Error)> startDone;
};

struct RunnerTest : ::testing::Test {
  FakePlatform fake;
  HeldProvider provider{fake};
  ProviderRunner runner{fake, provider};
};

TEST_F(RunnerTest, StartMessagesStopAndTeardown) {
  runner.start(R"({"is-on-demand":1})");
  fake.runUntilIdle();
  EXPECT_EQ(runner.state(), ProviderRunner::State::starting);
  // Messages reach a provider that is still starting.
  EXPECT_EQ(fake.sendAppMessage("fetchLastDisconnectDetailedJsonError"), "re: fetchLastDisconnectDetailedJsonError");
  provider.startDone({});
  EXPECT_EQ(runner.state(), ProviderRunner::State::running);
  runner.stop(StopReason::userInitiated);
  fake.runUntilIdle();
  auto out = runner.waitUntilDone(std::chrono::milliseconds(0));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ending, ProviderRunner::Ending::stopped);
  EXPECT_EQ(provider.calls, (std::vector<std::string>{R"(start {"is-on-demand":1})",
                                                      "message fetchLastDisconnectDetailedJsonError", "stop 1"}));
  EXPECT_EQ(fake.teardowns(), 1u);
  // The stop sequence's own cancel does not count as a cancel of the run.
  EXPECT_EQ(fake.cancels().size(), 1u);
  // Once done, messages get no reply and reach nobody.
  EXPECT_EQ(fake.sendAppMessage("reapplyTunnelSettings"), std::nullopt);
  EXPECT_EQ(provider.calls.size(), 3u);
}

TEST_F(RunnerTest, AFailedStartTearsDownWithItsError) {
  runner.start(std::nullopt);
  fake.runUntilIdle();
  provider.startDone(Error::make("no config specified"));
  auto out = runner.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ending, ProviderRunner::Ending::startFailed);
  EXPECT_EQ(out->error.text(), "no config specified");
  EXPECT_EQ(fake.teardowns(), 1u);
}

TEST_F(RunnerTest, ACancelWhileRunningEndsTheRun) {
  runner.start(std::nullopt);
  fake.runUntilIdle();
  provider.startDone({});
  provider.cancelTunnelWithError(Error::make("settings re-apply failed"));
  auto out = runner.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ending, ProviderRunner::Ending::cancelled);
  EXPECT_EQ(out->error.text(), "settings re-apply failed");
  EXPECT_TRUE(fake.fakePacketFlow().closed());
}

TEST_F(RunnerTest, AStopDuringTheStartIsPassedOnAndEndsTheRun) {
  runner.start(std::nullopt);
  fake.runUntilIdle();
  runner.stop(StopReason::providerDisabled);
  fake.runUntilIdle();
  ASSERT_TRUE(runner.outcome());
  // The start completes late; it changes nothing any more.
  provider.startDone({});
  EXPECT_EQ(runner.outcome()->ending, ProviderRunner::Ending::stopped);
  EXPECT_EQ(provider.calls.back(), "stop 5");
  EXPECT_EQ(fake.teardowns(), 1u);
}

TEST_F(RunnerTest, ASecondCompletionIsLoggedNotObeyed) {
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  runner.start(std::nullopt);
  fake.runUntilIdle();
  auto done = provider.startDone;
  done({});
  done(Error::make("late failure"));
  EXPECT_EQ(runner.state(), ProviderRunner::State::running);
  EXPECT_TRUE(sink->contains("provider called its start completion more than once"));
  log::setSinks({log::stderrSink(log::Level::Warn)});
}

}  // namespace
}  // namespace lumarin::platform
