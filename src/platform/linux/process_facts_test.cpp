#include "platform/linux/process_facts.h"

#include <gtest/gtest.h>

namespace lumarin::platform::linuxos {
namespace {

TEST(ProcessFacts, BootTimeFromProcStat) {
  const std::pair<const char*, int64_t> good[] = {
      {"cpu  1 2 3\nbtime 1700000000\nprocesses 5\n", 1700000000},
      {"btime\t42", 42},
  };
  for (auto [text, want] : good) EXPECT_EQ(parseBootTime(text).value(), want) << text;
  const char* bad[] = {"cpu 1\n", "btime \n", "btime 12x\n", "btime -5\n", "btime 99999999999999999999\n"};
  for (const char* text : bad) EXPECT_FALSE(parseBootTime(text)) << text;
  auto real = bootTime();
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_LT(*real, std::chrono::system_clock::now());
}

TEST(ProcessFacts, NetworkAdminCapabilityFromProcStatus) {
  const std::pair<const char*, bool> cases[] = {
      {"Name:\tx\nCapEff:\t000001ffffffffff\n", true},
      {"CapEff:\t0000000000001000\n", true},   // bit 12 alone
      {"CapEff:\t0000000000000fff\n", false},  // everything below it
      {"CapEff:\t0000000000000000\n", false},
      {"CapInh:\t0000000000001000\nCapEff:\t0\n", false},
      {"CapEff:\tzz\n", false},
      {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(statusHasNetAdmin(text), want) << text;
}

TEST(ProcessFacts, InterfaceAddressesIncludeLoopback) {
  auto list = interfaceAddresses();
  ASSERT_TRUE(list) << list.error().text();
  bool loopback = false;
  for (const auto& a : *list) loopback = loopback || (a.family == IPFamily::v4 && a.address == "127.0.0.1");
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace lumarin::platform::linuxos
