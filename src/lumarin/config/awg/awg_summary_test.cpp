#include "lumarin/config/awg/awg_summary.h"

#include <gtest/gtest.h>

#include <functional>

#include "lumarin/config/awg/awg_test_support.h"

namespace lumarin::config {
namespace {

using namespace awgtest;

// A configuration with no obfuscation at all.
AWGConfig plainConfig() {
  AWGConfig c = validConfig();
  c.jc.reset(), c.jmin.reset(), c.jmax.reset(), c.s1.reset(), c.s2.reset();
  c.h1.clear();
  return c;
}

TEST(AWGSummary, GenerationAndFeatures) {
  struct Case {
    const char* name;
    std::function<void(AWGConfig&)> mutate;
    const char* version;
    const char* features;
  };
  const Case cases[] = {
      {"plain", [](AWGConfig&) {}, "plain WireGuard", "no obfuscation"},
      {"jc 0 is no junk", [](AWGConfig& c) { c.jc = 0, c.jmin = 1, c.jmax = 2; }, "plain WireGuard", "no obfuscation"},
      {"junk", [](AWGConfig& c) { c.jc = 1, c.jmin = 1, c.jmax = 2; }, "1.5", "junk"},
      {"padding s1 0", [](AWGConfig& c) { c.s1 = 0; }, "1.5", "padding"},
      {"headers", [](AWGConfig& c) { c.h4 = "5"; }, "1.5", "custom headers"},
      {"s3 is 2.0", [](AWGConfig& c) { c.s3 = 1; }, "2.0", "padding"},
      {"s4 is 2.0", [](AWGConfig& c) { c.s4 = 0; }, "2.0", "padding"},
      {"signatures", [](AWGConfig& c) { c.i1 = "<t>", c.i5 = "x", c.i3 = " \t"; }, "2.0", "2 signature pkts"},
      {"header protection", [](AWGConfig& c) { c.headerProtectionKey = "k"; }, "3.0", "header protection"},
      {"a timer is 3.0", [](AWGConfig& c) { c.rekeyTimeout = "7"; }, "3.0", "no obfuscation"},
      {"content padding is 3.0", [](AWGConfig& c) { c.contentPaddingAddition = "1"; }, "3.0", "no obfuscation"},
      {"max attempts is 3.0", [](AWGConfig& c) { c.maxHandshakeAttempts = "3"; }, "3.0", "no obfuscation"},
      {"trailers off", [](AWGConfig& c) { c.randomTrailers = false, c.disableCookies = false; }, "plain WireGuard",
       "no obfuscation"},
      {"trailers", [](AWGConfig& c) { c.randomTrailers = true; }, "3.1", "random trailers"},
      {"no cookies", [](AWGConfig& c) { c.disableCookies = true; }, "3.1", "no cookies"},
      {"everything",
       [](AWGConfig& c) {
         c.jc = 2, c.jmin = 1, c.jmax = 2, c.s1 = 12, c.h1 = "1", c.i1 = "<t>", c.i2 = "<t>",
         c.headerProtectionKey = "k";
         c.randomTrailers = c.disableCookies = true;
       },
       "3.1", "junk, padding, custom headers, 2 signature pkts, header protection, random trailers, no cookies"},
  };
  for (const auto& c : cases) {
    AWGConfig cfg = plainConfig();
    c.mutate(cfg);
    AWGSummary s = awgSummarize(cfg);
    EXPECT_EQ(s.version, c.version) << c.name;
    EXPECT_EQ(s.features(), c.features) << c.name;
  }
  AWGConfig cfg = plainConfig();
  cfg.mtu = 1400;
  EXPECT_EQ(awgSummarize(cfg).mtu, 1400);
}

TEST(AWGPathMTUNotes, PacketsPastFifteenHundredBytes) {
  const std::string tail =
      " larger than the 1500-byte path MTU, so it is IP-fragmented (fragments are dropped first "
      "by carriers, NATs and DPI) — ";
  const std::string s4Line = "[awg] WARNING: s4 makes every full-size transport packet" + tail +
                             "lower `mtu` in the config (it does not have to match the node), or s4 on the node AND "
                             "in the config together";
  struct Case {
    const char* name;
    std::function<void(AWGConfig&)> mutate;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", [](AWGConfig&) {}, {}},
      {"s4 200 by name", [](AWGConfig& c) { c.s4 = 200; }, {s4Line}},  // 200 + 1312 + 28 = 1540
      {"s4 160 fits", [](AWGConfig& c) { c.s4 = 160; }, {}},           // 1500 exactly
      {"s4 161", [](AWGConfig& c) { c.s4 = 161; }, {s4Line}},
      {"s4 at mtu 1400", [](AWGConfig& c) { c.mtu = 1400, c.s4 = 40; }, {}},  // 40 + 1432 + 28 = 1500
      {"mtu alone", [](AWGConfig& c) { c.mtu = 1441; }, {s4Line}},            // 1473 + 28 = 1501
      {"IPv4 literal", [](AWGConfig& c) { c.peers[0].endpoint = "192.0.2.1:1", c.s4 = 161; }, {s4Line}},
      {"IPv6 literal 140", [](AWGConfig& c) { c.peers[0].endpoint = "[2001:db8::1]:1", c.s4 = 140; }, {}},
      {"IPv6 literal 141", [](AWGConfig& c) { c.peers[0].endpoint = "[2001:db8::1]:1", c.s4 = 141; }, {s4Line}},
      {"IPv4-mapped", [](AWGConfig& c) { c.peers[0].endpoint = "[::ffff:192.0.2.1]:1", c.s4 = 141; }, {}},
      {"handshakes",
       [](AWGConfig& c) { c.s1 = 1325, c.s2 = 1381, c.s3 = 1409; },  // each one byte past 1500
       {"[awg] WARNING: s1 makes every handshake initiation" + tail + "lower s1 on the node AND in the config together",
        "[awg] WARNING: s2 makes every handshake response" + tail + "lower s2 on the node AND in the config together",
        "[awg] WARNING: s3 makes every cookie reply" + tail + "lower s3 on the node AND in the config together"}},
      {"handshakes fit", [](AWGConfig& c) { c.s1 = 1324, c.s2 = 1380, c.s3 = 1408; }, {}},
      {"leg",
       [](AWGConfig& c) { c.logLeg = "de-1", c.s4 = 200; },
       {"[awg] WARNING leg de-1: s4 makes every full-size transport packet" + tail +
        "lower `mtu` in the config (it does not have to match the node), or s4 on the node AND in the config "
        "together"}},
  };
  for (const auto& c : cases) {
    AWGConfig cfg = plainConfig();
    c.mutate(cfg);
    EXPECT_EQ(awgPathMTUNotes(cfg), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumarin::config
