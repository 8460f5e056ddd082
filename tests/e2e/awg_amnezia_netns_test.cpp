// Our device with the AmneziaWG disguise against the AmneziaWG reference
// device (built from the Go module proxy at a pinned version by
// scripts/go_peer), in network namespaces, with tcpdump checking the
// wire against the settings. Knobs that version does not know (header
// ranges, the later ones) are checked between two of our own devices in the
// core tests.
#include <gtest/gtest.h>

#include "engines/awg/messages.h"
#include "engines/awg/signature.h"
#include "support/awg_lab.h"

namespace lumarin::testing {
namespace {

using namespace std::chrono_literals;

// The peer program, built once per run (cached across runs).
std::string peerProgram(std::string& why) {
  static std::string path, error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    Ran r = runProgram({std::string(LUMARIN_SOURCE_DIR) + "/scripts/go_peer", "amneziawg"});
    if (r.status == 0) {
      path = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
      if (!path.empty() && path.back() == '\n') path.pop_back();
    } else {
      error = "the AmneziaWG reference peer could not be built: " + r.output;
    }
  }
  why = error;
  return path;
}

std::unique_ptr<AwgLab> makeLab(std::string& why) {
  std::string prog = peerProgram(why);
  if (prog.empty()) return nullptr;
  auto lab = AwgLab::create({.peerProgram = prog, .socketDir = "/var/run/amneziawg"});
  if (!lab) {
    why = lab.error();
    return nullptr;
  }
  return std::move(*lab);
}

struct WireCase {
  const char* name;
  std::string settings;  // the same lines on both devices
  std::vector<std::string> signatures;
  uint32_t jc, jmin, jmax;
  uint32_t s[4];
  uint32_t h[4];
};

class AwgAmnezia : public ::testing::TestWithParam<WireCase> {};

TEST_P(AwgAmnezia, HandshakeTrafficAndTheWireAsConfigured) {
  const WireCase& c = GetParam();
  std::string why;
  auto lab = makeLab(why);
  if (!lab) GTEST_SKIP() << why;
  ASSERT_EQ(lab->configurePeer(c.settings), 0) << lab->peerLog();
  ASSERT_TRUE(lab->startCapture());
  ASSERT_TRUE(lab->startDevice(c.settings));
  EXPECT_EQ(lab->sendUdp("awg-0"), awg::SendStatus::Queued);
  ASSERT_TRUE(lab->waitEcho("awg-0")) << lab->log().all() << lab->peerLog();
  for (int i = 1; i <= 20; ++i) lab->sendUdp("awg-" + std::to_string(i));
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(lab->waitEcho("awg-" + std::to_string(i))) << i;

  size_t pre = c.signatures.size() + c.jc;
  bool all = lab->waitCaptured(pre + 2 + 42);
  auto wire = lab->stopCapture();
  std::string seen;
  for (const auto& d : wire) seen += (d.toPeer ? ">" : "<") + std::to_string(d.payload.size()) + " ";
  ASSERT_TRUE(all) << seen << lab->captureLog();
  // Ours, in order: the signature packets, the junk, the initiation.
  for (size_t i = 0; i < c.signatures.size(); ++i) {
    ASSERT_TRUE(wire[i].toPeer);
    auto sig = awg::SignaturePacket::parse(c.signatures[i]);
    ASSERT_TRUE(sig);
    EXPECT_EQ(wire[i].payload.size(), sig->size()) << "i" << i + 1;
  }
  for (size_t i = c.signatures.size(); i < pre; ++i) {
    ASSERT_TRUE(wire[i].toPeer);
    EXPECT_GE(wire[i].payload.size(), c.jmin) << "junk " << i;
    EXPECT_LE(wire[i].payload.size(), c.jmax) << "junk " << i;
  }
  const auto& init = wire[pre];
  ASSERT_TRUE(init.toPeer);
  ASSERT_EQ(init.payload.size(), c.s[0] + awg::init::kSize);
  EXPECT_EQ(awg::loadLE32(&init.payload[c.s[0]]), c.h[0]);
  // The peer's response.
  const auto& resp = wire[pre + 1];
  ASSERT_FALSE(resp.toPeer);
  ASSERT_EQ(resp.payload.size(), c.s[1] + awg::resp::kSize);
  EXPECT_EQ(awg::loadLE32(&resp.payload[c.s[1]]), c.h[1]);
  // Every transport message, both ways.
  for (size_t i = pre + 2; i < wire.size(); ++i) {
    ASSERT_GE(wire[i].payload.size(), c.s[3] + 32u) << i;
    EXPECT_EQ(awg::loadLE32(&wire[i].payload[c.s[3]]), c.h[3]) << i << (wire[i].toPeer ? " ours" : " theirs");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AwgAmnezia,
    ::testing::Values(WireCase{"junk_paddings_headers",
                               "jc=4\njmin=40\njmax=70\ns1=15\ns2=30\nh1=123456\nh2=234567\nh3=345678\nh4=456789\n",
                               {},
                               4,
                               40,
                               70,
                               {15, 30, 0, 0},
                               {123456, 234567, 345678, 456789}},
                      WireCase{"signature_packets_and_all_paddings",
                               "jc=2\njmin=20\njmax=20\ns1=7\ns2=9\ns3=11\ns4=13\nh1=1111\nh2=2222\nh3=3333\nh4=4444\n"
                               "i1=<b 0xc2000000011122334455><c><t><r 16>\ni2=<r 40>\n",
                               {"<b 0xc2000000011122334455><c><t><r 16>", "<r 40>"},
                               2,
                               20,
                               20,
                               {7, 9, 11, 13},
                               {1111, 2222, 3333, 4444}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AwgAmneziaMismatch, ADifferentH1FailsCleanly) {
  std::string why;
  auto lab = makeLab(why);
  if (!lab) GTEST_SKIP() << why;
  const std::string common = "jc=2\njmin=10\njmax=50\ns1=10\ns2=20\nh2=2002\nh3=3003\nh4=4004\n";
  ASSERT_EQ(lab->configurePeer(common + "h1=1001\n"), 0);
  ASSERT_TRUE(lab->startCapture());
  ASSERT_TRUE(lab->startDevice(common + "h1=1999\nrekey_timeout=1\nkeepalive_timeout=1\n"));
  EXPECT_EQ(lab->sendUdp("never"), awg::SendStatus::Queued);
  EXPECT_TRUE(lab->log().waitFor("Handshake did not complete after 1 seconds, retrying (try 2)", 5s))
      << lab->log().all();
  ASSERT_TRUE(lab->waitCaptured(2 * 3));
  auto wire = lab->stopCapture();
  for (const auto& d : wire) EXPECT_TRUE(d.toPeer) << "the peer answers nothing";
  // Our initiations carry our h1 where the peer looks for its own.
  EXPECT_EQ(awg::loadLE32(&wire[2].payload[10]), 1999u);
  EXPECT_EQ(lab->echoes(), 0u);
}

}  // namespace
}  // namespace lumarin::testing
