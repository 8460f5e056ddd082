// Two of our devices in two namespaces (the far one in a process of its own,
// bench/awg_tun), for the knobs the reference AmneziaWG peer does not know:
// header ranges, the extra tag kinds, header protection, random trailers,
// content padding, disabled cookies and the timer overrides. tcpdump checks
// the wire against the settings.
#include <gtest/gtest.h>

#include <set>

#include "engines/awg/messages.h"
#include "engines/awg/obfuscation.h"
#include "engines/awg/uapi.h"
#include "support/awg_lab.h"

namespace lumarin::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<AwgLab> makeLab(std::string& why) {
#ifndef AWG_TUN_BIN
  why = "built without the benchmarks (awg_tun)";
  return nullptr;
#else
  auto lab = AwgLab::create({.peerProgram = AWG_TUN_BIN, .ourOwnPeer = true});
  if (!lab) {
    why = lab.error();
    return nullptr;
  }
  return std::move(*lab);
#endif
}

struct Knobs {
  const char* name;
  std::string settings;
  uint32_t s[4];
  awg::ValueRange h[4];
  bool protectedHeaders;
  size_t trailer;     // bytes a trailer may add
  size_t preamble;    // datagrams ahead of the initiation
  size_t minContent;  // content padding every transport packet carries at least
};

class AwgSelf : public ::testing::TestWithParam<Knobs> {};

TEST_P(AwgSelf, HandshakeTrafficAndTheWire) {
  const Knobs& k = GetParam();
  std::string why;
  auto lab = makeLab(why);
  if (!lab) GTEST_SKIP() << why;
  ASSERT_EQ(lab->configurePeer(k.settings), 0);
  ASSERT_TRUE(lab->startCapture());
  ASSERT_TRUE(lab->startDevice(k.settings));
  lab->sendUdp("self-0");
  ASSERT_TRUE(lab->waitEcho("self-0")) << lab->log().all();
  for (int i = 1; i <= 20; ++i) lab->sendUdp("self-" + std::to_string(i) + std::string(size_t(i) * 37, 'x'));
  for (int i = 1; i <= 20; ++i)
    EXPECT_TRUE(lab->waitEcho("self-" + std::to_string(i) + std::string(size_t(i) * 37, 'x'))) << i;
  ASSERT_TRUE(lab->waitCaptured(k.preamble + 2 + 42));
  auto wire = lab->stopCapture();

  auto within = [&](size_t got, size_t base) { return got >= base && got <= base + k.trailer; };
  const auto& init = wire[k.preamble];
  ASSERT_TRUE(init.toPeer);
  EXPECT_TRUE(within(init.payload.size(), k.s[0] + awg::init::kSize)) << init.payload.size();
  const auto& resp = wire[k.preamble + 1];
  ASSERT_FALSE(resp.toPeer);
  EXPECT_TRUE(within(resp.payload.size(), k.s[1] + awg::resp::kSize)) << resp.payload.size();
  std::set<uint32_t> words;
  for (size_t i = k.preamble + 2; i < wire.size(); ++i) {
    const auto& d = wire[i].payload;
    // Header, tag and at least the content padding (a keepalive carries
    // nothing else).
    ASSERT_GE(d.size(), k.s[3] + 32u + k.minContent) << i;
    uint32_t w = awg::loadLE32(&d[k.s[3]]);
    words.insert(w);
    if (!k.protectedHeaders) {
      EXPECT_TRUE(k.h[3].contains(w)) << w;
    }
  }
  if (!k.protectedHeaders) {
    EXPECT_TRUE(k.h[0].contains(awg::loadLE32(&init.payload[k.s[0]])));
    EXPECT_TRUE(k.h[1].contains(awg::loadLE32(&resp.payload[k.s[1]])));
  }
  // A range (or protection) varies the word from packet to packet.
  EXPECT_GT(words.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, AwgSelf,
    ::testing::Values(Knobs{"header_ranges_and_tags",
                            "jc=3\njmin=30\njmax=60\ns1=5\ns2=6\ns3=7\ns4=8\nh1=100-199\nh2=200-299\nh3=300-399\n"
                            "h4=1000000-2000000\ni1=<b 0x01020304><rc 8><rd 4><dz 6>\n",
                            {5, 6, 7, 8},
                            {{100, 199}, {200, 299}, {300, 399}, {1000000, 2000000}},
                            false,
                            0,
                            4,
                            0},
                      Knobs{"header_protection_trailers_content_padding",
                            "s1=16\ns2=16\ns3=16\ns4=16\nheader_protection_key=" + std::string(64, 'c') +
                                "\nrandom_trailers=true\ncontent_padding_addition=32-128\ndisable_cookies=true\n",
                            {16, 16, 16, 16},
                            {{1, 1}, {2, 2}, {3, 3}, {4, 4}},
                            true,
                            awg::kMaxTrailer + 1,
                            0,
                            32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AwgSelfTimers, OverridesRekeyAndGiveUp) {
  std::string why;
  auto lab = makeLab(why);
  if (!lab) GTEST_SKIP() << why;
  const std::string timers =
      "rekey_after_time=2\nreject_after_time=10\nkeepalive_timeout=1\nrekey_timeout=1\nmax_handshake_attempts=3\n";
  ASSERT_EQ(lab->configurePeer(timers), 0);
  ASSERT_TRUE(lab->startDevice(timers));
  ASSERT_FALSE(lab->deviceSet("public_key=" + awg::hexKey(lab->peerPublic()) + "\npersistent_keepalive_interval=1\n"));
  lab->sendUdp("t0");
  ASSERT_TRUE(lab->waitEcho("t0")) << lab->log().all();
  // The session is renewed after two seconds.
  EXPECT_TRUE(lab->log().waitFor("Received handshake response", 6s, 2)) << lab->log().all();
  // The peer goes away: three attempts, then the handshake is given up.
  lab->stopPeer();
  EXPECT_TRUE(lab->log().waitFor("Handshake did not complete after 3 attempts, giving up", 20s)) << lab->log().all();
}

}  // namespace
}  // namespace lumarin::testing
