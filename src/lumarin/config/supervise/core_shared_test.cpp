#include <gtest/gtest.h>

#include <atomic>

#include "base/async.h"
#include "base/direct.h"
#include "base/platform_flags.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"
#include "support/servers.h"

namespace lumarin::config {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::httpResponse;
using testing::RecordedRequest;

class CoreSharedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    blockOn(drainInstanceCloses());
    Runtime::get().resetForTests();
    setNativeDesktop(false);
  }
};

// Dials through the direct dialer, remembering whether the probe mark rode
// along.
class FakeLive final : public LiveTransport {
 public:
  std::string coreKind() const override { return "xray"; }
  Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address) override {
    return dialTcp(std::move(ctx), std::move(address));
  }
  Task<Result<StreamConnPtr>> dialStreamNoSpread(Context ctx, std::string address) override {
    const bool* mark = ctx.value(kLivenessProbeMark);
    sawMark = mark && *mark;
    dialedTo = address;
    return dialTcp(std::move(ctx), std::move(address));
  }
  bool livenessVeto() override { return false; }
  std::string avoided() override { return {}; }
  bool maybeSwitchRoute(int) override { return false; }
  Task<bool> rebuild(std::string, uint64_t) override { co_return false; }
  bool sawMark = false;
  std::string dialedTo;
};

TEST_F(CoreSharedTest, EpochAdvancesAndTheRegistryHoldsOneTransport) {
  uint64_t e = currentConnEpoch();
  EXPECT_EQ(nextConnEpoch(), e + 1);
  EXPECT_EQ(currentConnEpoch(), e + 1);

  auto a = std::make_shared<FakeLive>();
  auto b = std::make_shared<FakeLive>();
  EXPECT_FALSE(HasLiveTunnel());
  setLiveTransport(a);
  setLiveTransport(b);
  EXPECT_EQ(liveTransport(), b);
  clearLiveTransport(a.get());  // not the live one: nothing happens
  EXPECT_TRUE(HasLiveTunnel());
  clearLiveTransport(b.get());
  EXPECT_FALSE(HasLiveTunnel());
}

// The probe's request is exact, carries the mark, and only a first line
// longer than 11 bytes that begins with "HTTP/" counts as alive.
TEST_F(CoreSharedTest, LivenessProbeThroughTheLiveTransport) {
  EXPECT_EQ(blockOn(ProbeLiveTunnel()), -1);

  struct Case {
    std::string reply;
    int want;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 1},
      {"HTTP/1.1 500 Internal\r\n\r\n", 1},  // the status is not checked
      {"HTTP/1.0 2\r\n", 1},                   // 12 bytes with its CR LF
      {"HTTP/1.0 \r\n", 0},                    // 11: too short
      {"SSH-2.0-OpenSSH_9\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const RecordedRequest&) { return c.reply; });
    setConnectivityCheckEndpoint({"127.0.0.1", server.port(), "local"});
    auto live = std::make_shared<FakeLive>();
    setLiveTransport(live);
    EXPECT_EQ(blockOn(ProbeLiveTunnel()), c.want) << c.reply;
    EXPECT_TRUE(live->sawMark);
    EXPECT_EQ(live->dialedTo, "127.0.0.1:" + std::to_string(server.port()));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head,
              "GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: curl/8\r\n");
  }
  // Nothing listens: dead, not an error.
  setConnectivityCheckEndpoint({"127.0.0.1", 1, "local"});
  EXPECT_EQ(blockOn(ProbeLiveTunnel()), 0);
}

class CountingInstance final : public CoreInstance {
 public:
  void stopDrains() override { ++drainsStopped; }
  Task<void> close() override {
    ++closes;
    co_return;
  }
  std::atomic<int> drainsStopped{0}, closes{0};
};

TEST_F(CoreSharedTest, RetainingAnotherInstanceClosesTheOldOneOnce) {
  auto a = std::make_shared<CountingInstance>();
  auto b = std::make_shared<CountingInstance>();
  retainInstance(a);
  retainInstance(a);  // the same again: nothing to close
  retainInstance(b);
  blockOn(drainInstanceCloses());
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(a->drainsStopped.load(), 1);
  EXPECT_EQ(b->closes.load(), 0);
  EXPECT_FALSE(replaceRetainedIf(a.get(), a));
  EXPECT_TRUE(replaceRetainedIf(b.get(), a));
  EXPECT_EQ(retainedInstance(), a);
  closeAbandonedInstance();
  blockOn(drainInstanceCloses());
  EXPECT_EQ(retainedInstance(), nullptr);
  EXPECT_EQ(a->closes.load(), 2);
}

// The reuse slot: only in the host process, one entry, emptied by every take,
// answered only for the same key, within 30 s, while its instance is retained.
TEST_F(CoreSharedTest, ReuseSlotRules) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  auto inst = std::make_shared<CountingInstance>();
  auto pairMaker = [] { return std::make_shared<const TransportPair>(); };
  auto entry = [&](std::string key) { return ReuseEntry{std::move(key), inst, pairMaker, nullptr, "s:1", {}}; };
  retainInstance(inst);

  reusePut(entry("k"));
  EXPECT_FALSE(reuseTake("k")) << "outside the host process the slot is off";

  setNativeDesktop(true);
  reusePut(entry("k"));
  EXPECT_FALSE(reuseTake("other"));
  EXPECT_FALSE(reuseTake("k")) << "a take empties the slot either way";

  reusePut(entry("k"));
  auto got = reuseTake("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->firstHop, "s:1");

  reusePut(entry("k"));
  clock->advance(kReuseLifetime);
  EXPECT_FALSE(reuseTake("k")) << "expired";

  reusePut(entry("k"));
  retainInstance(std::make_shared<CountingInstance>());
  EXPECT_FALSE(reuseTake("k")) << "its instance is no longer retained";

  reusePut(entry("k"));
  reuseClear();
  retainInstance(inst);
  EXPECT_FALSE(reuseTake("k"));
}

}  // namespace
}  // namespace lumarin::config
