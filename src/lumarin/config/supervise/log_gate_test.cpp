#include "lumarin/config/supervise/log_gate.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/route_log.h"
#include "base/runtime.h"

namespace lumarin::config {
namespace {

using namespace std::chrono_literals;

// A wall time at 14:02:11 local time today.
WallTime localAt(int h, int m, int s) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(GateKey, VaryingPartsBecomePlaceholders) {
  struct Case {
    const char* line;
    const char* key;
  } cases[] = {
      {"[12:01:02] peer - Handshake did not complete after 5 seconds, retrying (try 3)",
       "[#:#:#] peer - Handshake did not complete after 5 seconds, retrying (try #)"},
      {"at 9:05:33.125 it broke", "at #:#:# it broke"},
      {"waited 1m30s then 250ms and 1.5µs", "waited #d then #d and #d"},
      {"read 512 KiB, 3 MB and 12 bytes (1 byte late)", "read #B, #B and #B (#B late)"},
      {"4 retries, 1 retry, attempt 12, cycle 3, veto 2, 7 more, 2 lines, 9 probes",
       "# retries, # retry, attempt #, cycle #, veto #, # more, # lines, # probes"},
      {"leg #14 answered 3/5 of the probes", "leg ## answered #/# of the probes"},
      {"udp 10.0.0.2:51234->10.0.0.1:53", "udp 10.0.0.2:#->10.0.0.1:53"},
      // Digits that are none of these stay: counts, addresses, versions.
      {"peer(AbCd…WxYz) sent 10 packets to 10.0.0.1", "peer(AbCd…WxYz) sent 10 packets to 10.0.0.1"},
      {"a 10 seconds wait, 5sec and v2.0", "a 10 seconds wait, 5sec and v2.0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gateKey(c.line), c.key) << c.line;
  // Lines that differ only in those parts share a key.
  EXPECT_EQ(gateKey("retrying (try 2) after 5s"), gateKey("retrying (try 17) after 250ms"));
}

class LogGateTest : public ::testing::Test {
 protected:
  ManualClock clock;
  void SetUp() override { clock.setWall(localAt(14, 2, 11)); }
  void advance(Duration d) { clock.advance(d); }  // moves the wall time too
};

TEST_F(LogGateTest, BurstPerWindowThenTheHeldCountRidesTheNextLine) {
  LogGate gate(600s, 1, &clock);
  EXPECT_TRUE(gate.pass("k", "first").pass);
  advance(5s);
  EXPECT_FALSE(gate.pass("k", "second").pass);  // 14:02:16
  advance(60s);
  EXPECT_FALSE(gate.pass("k", "third").pass);
  EXPECT_TRUE(gate.pass("other", "another key has its own window").pass);
  advance(600s - 65s - 1ns);
  EXPECT_FALSE(gate.pass("k", "still the same window").pass);
  advance(1ns);
  LogGate::Verdict v = gate.pass("k", "next window");
  EXPECT_TRUE(v.pass);
  EXPECT_EQ(v.suffix, " (+3 like it since 14:02:16)");
  advance(1s);
  EXPECT_FALSE(gate.pass("k", "held again").pass);
  // force restarts the window; the held line is reported with it.
  v = gate.pass("k", "forced", true);
  EXPECT_TRUE(v.pass);
  EXPECT_EQ(v.suffix, " (+1 like it since 14:12:12)");
}

TEST_F(LogGateTest, BurstOfThree) {
  LogGate gate(5s, 3, &clock);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.pass("k", "x").pass) << i;
  EXPECT_FALSE(gate.pass("k", "x").pass);
  advance(5s);
  EXPECT_EQ(gate.pass("k", "x").suffix, " (+1 like it since 14:02:11)");
  EXPECT_TRUE(gate.pass("k", "x").pass);
}

TEST_F(LogGateTest, DrainSaysWhatWasHeldInTheOrderItWasHeld) {
  LogGate gate(600s, 1, &clock);
  gate.pass("a", "a0");
  gate.pass("b", "b0");
  gate.pass("c", "c0");
  advance(1s);
  gate.pass("b", "b1");  // 14:02:12
  advance(1s);
  gate.pass("a", "a1");  // 14:02:13
  advance(2s);
  gate.pass("a", "a2");  // 14:02:15
  std::vector<std::string> held = gate.drainHeld();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], "b1 (held at 14:02:12, not said until now)");
  EXPECT_EQ(held[1], "a2 (x2 held from 14:02:13 to 14:02:15, not said until now)");
  EXPECT_TRUE(gate.drainHeld().empty());
  EXPECT_TRUE(gate.pass("a", "a fresh start after the drain").pass);
}

TEST_F(LogGateTest, SixtyFourKeysAtMostTheLeastRecentlySeenGoesFirst) {
  LogGate gate(600s, 1, &clock);
  for (int i = 0; i < 64; ++i) {
    gate.pass("k" + std::to_string(i), "line");
    advance(1ms);
  }
  EXPECT_FALSE(gate.pass("k0", "k0 is seen again, so k1 is now the oldest").pass);
  advance(1ms);
  EXPECT_EQ(gate.keys(), 64u);
  EXPECT_TRUE(gate.pass("new", "line").pass);
  EXPECT_EQ(gate.keys(), 64u);
  EXPECT_FALSE(gate.pass("k0", "k0 kept its window").pass);
  EXPECT_TRUE(gate.pass("k1", "k1 was evicted: a new window").pass);
}

TEST_F(LogGateTest, GatedRouteLogWritesPassingLinesWithTheSuffix) {
  auto old = Runtime::get().setClock(std::shared_ptr<Clock>(&clock, [](Clock*) {}));
  clearRouteLogBufferForTests();
  LogGate gate(10s, 1, &clock);
  EXPECT_TRUE(gatedRouteLog(gate, "[awg] retrying (try 2)"));
  EXPECT_FALSE(gatedRouteLog(gate, "[awg] retrying (try 3)"));
  advance(10s);
  EXPECT_TRUE(gatedRouteLog(gate, "[awg] retrying (try 4)"));
  EXPECT_EQ(routeLogBuffer(),
            "[14:02:11] [awg] retrying (try 2)\n"
            "[14:02:21] [awg] retrying (try 4) (+1 like it since 14:02:11)\n");
  clearRouteLogBufferForTests();
  Runtime::get().setClock(old);
}

}  // namespace
}  // namespace lumarin::config
