// Groups over direct outbounds whose override sends every connection to a
// loopback HTTP server: the servers shape the members (fast, slow, dead)
// without any proxy in between.
#include "engines/singbox/groups.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/async.h"
#include "base/format.h"
#include "engines/singbox/instance.h"
#include "engines/singbox/options_loader.h"
#include "support/http204.h"
#include "support/peers.h"

namespace lumarin::singbox {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A GET through the outbound; the status line's code.
Task<Result<std::string>> get(OutboundPtr out) {
  HostPort dest{"probe.test", 80};
  Context ctx;
  auto c = co_await out->dial(ctx, dest);
  if (!c) co_return fail(c.error());
  auto conn = std::move(*c);
  co_await conn->write(bytes("GET / HTTP/1.1\r\nHost: probe.test\r\n\r\n"));
  std::vector<uint8_t> buf(256);
  conn->setReadDeadline(Runtime::get().clock().now() + 5s);
  auto n = co_await conn->read(buf);
  conn->close();
  if (!n) co_return fail(n.error());
  co_return std::string(buf.begin() + 9, buf.begin() + 12);
}

class SingboxGroups : public ::testing::Test {
 protected:
  std::string direct(const char* tag, uint16_t port) {
    return format(R"({"type": "direct", "tag": %q, "override_address": "127.0.0.1", "override_port": %d})", tag, port);
  }
  std::string members() {
    return direct("fast", fast_.port()) + "," + direct("slow", slow_.port()) + "," + direct("dead", dead_);
  }
  std::string urltest(const char* tag, const char* list, int tolerance = 50, const char* interval = "1h") {
    return format(R"({"type": "urltest", "tag": %q, "outbounds": [%s], "url": "http://probe.test/generate_204",
                      "interval": %q, "tolerance": %d})",
                  tag, list, interval, tolerance);
  }
  std::shared_ptr<Instance> make(const std::string& outbounds) {
    auto o = parseOptions(R"({"outbounds": [)" + outbounds + "]}");
    EXPECT_TRUE(o) << o.error().text();
    if (!o) return nullptr;
    auto inst = Instance::create(*o, {});
    EXPECT_TRUE(inst) << inst.error().text();
    if (!inst) return nullptr;
    EXPECT_FALSE((*inst)->start());
    instances_.push_back(*inst);
    return *inst;
  }
  std::shared_ptr<URLTestGroup> urlTestGroup(const Instance& inst, const std::string& tag) {
    return std::dynamic_pointer_cast<URLTestGroup>(inst.outbounds().outbound(tag));
  }
  void TearDown() override {
    for (auto& i : instances_) i->closeBlocking();
  }

  testing::Http204 fast_{0ms}, slow_{300ms};
  uint16_t dead_ = testing::freeTcpPort();
  std::vector<std::shared_ptr<Instance>> instances_;
};

TEST_F(SingboxGroups, PicksTheFastestLeavesADeadOneAndTakesItBack) {
  auto inst = make(urltest("auto", R"("slow", "fast", "dead")") + "," + members());
  ASSERT_TRUE(inst);
  auto g = urlTestGroup(*inst, "auto");
  auto results = blockOn(g->urlTest(Context::background()));
  EXPECT_TRUE(results.count("fast") && results.count("slow") && !results.count("dead"));
  EXPECT_LT(results["fast"], results["slow"]);
  EXPECT_EQ(g->now(), "fast");
  EXPECT_TRUE(inst->history()->load("fast"));
  EXPECT_FALSE(inst->history()->load("dead"));
  EXPECT_EQ(g->all(), (std::vector<std::string>{"slow", "fast", "dead"}));

  fast_.stop();
  results = blockOn(g->urlTest(Context::background()));
  EXPECT_FALSE(results.count("fast"));
  EXPECT_FALSE(inst->history()->load("fast"));
  EXPECT_EQ(g->now(), "slow");

  ASSERT_TRUE(fast_.start());
  blockOn(g->urlTest(Context::background()));
  EXPECT_EQ(g->now(), "fast");
}

TEST_F(SingboxGroups, ToleranceKeepsTheCurrentSelection) {
  for (auto [tolerance, want] : {std::pair{50, "fast"}, std::pair{5000, "slow"}}) {
    fast_.stop();
    auto inst = make(urltest("auto", R"("fast", "slow")", tolerance) + "," + members());
    ASSERT_TRUE(inst);
    auto g = urlTestGroup(*inst, "auto");
    blockOn(g->urlTest(Context::background()));
    EXPECT_EQ(g->now(), "slow");
    ASSERT_TRUE(fast_.start());
    blockOn(g->urlTest(Context::background()));
    EXPECT_EQ(g->now(), want) << "tolerance " << tolerance;
  }
}

TEST_F(SingboxGroups, NothingAliveMeansNoSelectionAndDialsGoToTheFirstMember) {
  fast_.stop();
  slow_.stop();
  auto inst = make(urltest("auto", R"("dead", "fast")") + "," + members());
  ASSERT_TRUE(inst);
  auto g = urlTestGroup(*inst, "auto");
  EXPECT_TRUE(blockOn(g->urlTest(Context::background())).empty());
  EXPECT_EQ(g->now(), "");
  auto r = blockOn(get(g));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(format("127.0.0.1:%d", dead_)), std::string::npos) << r.error().text();
}

TEST_F(SingboxGroups, AFailedDialThroughTheSelectionLeavesItAtOnce) {
  auto inst = make(urltest("auto", R"("fast", "slow")") + "," + members());
  ASSERT_TRUE(inst);
  auto g = urlTestGroup(*inst, "auto");
  blockOn(g->urlTest(Context::background()));
  ASSERT_EQ(g->now(), "fast");
  auto ok = blockOn(get(g));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "204");

  fast_.stop();
  auto bad = blockOn(get(g));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(inst->history()->load("fast"));
  EXPECT_EQ(g->now(), "slow");
  // Only the slow member answers now (fast is down, dead refuses).
  ok = blockOn(get(g));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "204");
}

TEST_F(SingboxGroups, RoundsRunInTheBackgroundEveryInterval) {
  auto clock = std::make_shared<ManualClock>();
  struct Restore {
    std::shared_ptr<Clock> old;
    ~Restore() { Runtime::get().setClock(old); }
  } restore{Runtime::get().setClock(clock)};
  testing::Http204 other{0ms};
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> alive;
  auto inst = make(urltest("auto", R"("fast", "other")", 50, "1m") + "," + direct("fast", fast_.port()) + "," +
                   direct("other", other.port()));
  ASSERT_TRUE(inst);
  auto sub = inst->history()->subscribe([&](const std::string& tag, const std::optional<URLTestHistory>& h) {
    std::lock_guard lk(mu);
    alive[tag] = h.has_value();
    cv.notify_all();
  });
  auto waitFor = [&](const std::string& tag, bool want, bool advance) {
    // Each pass moves the clock one interval: a loop that had not armed its
    // timer yet when the clock moved is woken by the next pass.
    for (int pass = 0; pass < 5; ++pass) {
      if (advance) clock->advance(1min);
      // The first round may have finished before the subscription: the store
      // already holds its result. Read outside mu, which the callback takes.
      if (inst->history()->load(tag).has_value() == want) return true;
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, 2s, [&] { return alive.count(tag) && alive[tag] == want; })) return true;
    }
    return false;
  };
  // The first round starts with the instance; the next ones need the clock.
  EXPECT_TRUE(waitFor("fast", true, false));
  fast_.stop();
  EXPECT_TRUE(waitFor("fast", false, true));
  ASSERT_TRUE(fast_.start());
  EXPECT_TRUE(waitFor("fast", true, true));
  inst->history()->unsubscribe(sub);
  inst->closeBlocking();
}

TEST_F(SingboxGroups, NestedGroupsResolveTheirRealTag) {
  auto inst = make(std::string(R"({"type": "selector", "tag": "outer", "outbounds": ["inner", "fast"], "default": "inner"},)") +
                   urltest("inner", R"("slow", "fast")") + "," + urltest("top", R"("inner", "dead")") + "," +
                   R"({"type": "selector", "tag": "s1", "outbounds": ["s2"]},
                      {"type": "selector", "tag": "s2", "outbounds": ["s3"]},
                      {"type": "selector", "tag": "s3", "outbounds": ["s4"]},
                      {"type": "selector", "tag": "s4", "outbounds": ["s5"]},
                      {"type": "selector", "tag": "s5", "outbounds": ["fast"]},)" +
                   members());
  ASSERT_TRUE(inst);
  auto top = urlTestGroup(*inst, "top");
  auto results = blockOn(top->urlTest(Context::background()));
  // The nested group ran its own round and counts with its selection.
  ASSERT_TRUE(results.count("inner"));
  EXPECT_EQ(results["inner"], inst->history()->load("fast")->delay);
  EXPECT_EQ(top->now(), "inner");
  EXPECT_EQ(urlTestGroup(*inst, "inner")->now(), "fast");
  const auto& m = inst->outbounds();
  EXPECT_EQ(realTag(m.outbound("top")), "fast");
  EXPECT_EQ(realTag(m.outbound("outer")), "fast");
  EXPECT_EQ(realTag(m.outbound("fast")), "fast");
  // Four groups deep and no further.
  EXPECT_EQ(realTag(m.outbound("s2")), "fast");
  EXPECT_EQ(realTag(m.outbound("s1")), "s5");
  EXPECT_EQ(m.outbound("top")->networks(), (std::vector<std::string>{"tcp", "udp"}));
}

TEST_F(SingboxGroups, ASelectorDialsItsSelection) {
  auto inst = make(R"({"type": "selector", "tag": "pick", "outbounds": ["fast", "slow"], "default": "slow"},)" + members());
  ASSERT_TRUE(inst);
  auto sel = std::dynamic_pointer_cast<SelectorGroup>(inst->outbounds().outbound("pick"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->now(), "slow");
  size_t slowBefore = slow_.requests(), fastBefore = fast_.requests();
  ASSERT_TRUE(blockOn(get(sel)));
  EXPECT_EQ(slow_.requests(), slowBefore + 1);
  EXPECT_FALSE(sel->select("nope"));
  EXPECT_TRUE(sel->select("fast"));
  ASSERT_TRUE(blockOn(get(sel)));
  EXPECT_EQ(fast_.requests(), fastBefore + 1);
  EXPECT_EQ(inst->outbounds().defaultOutbound()->tag(), "pick");
}

TEST_F(SingboxGroups, ClosingStopsRoundsAndRefusesDials) {
  auto inst = make(urltest("auto", R"("fast", "slow")") + "," + members());
  ASSERT_TRUE(inst);
  auto g = urlTestGroup(*inst, "auto");
  inst->closeBlocking();
  EXPECT_TRUE(inst->closed());
  auto r = blockOn(get(inst->outbounds().outbound("fast")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "singbox instance closed");
  EXPECT_TRUE(blockOn(g->urlTest(Context::background())).empty());
  EXPECT_TRUE(inst->start());
}

}  // namespace
}  // namespace lumarin::singbox
