// Two device cores on an in-memory wire and a manual clock: handshakes,
// data, timers and the disguise, checked on the wire itself.
#include "engines/awg/device_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engines/awg/test_pair.h"

namespace lumarin::awg {
namespace {

using testing::Pair;
using testing::Side;
using namespace std::chrono_literals;

std::string text(const std::vector<uint8_t>& p) { return std::string(p.begin() + 28, p.end()); }

// What one side put on the wire, in order.
struct Capture {
  std::vector<std::vector<uint8_t>> fromA, fromB;
  Pair::Tap tap(const Pair& p) {
    return [this, &p](const Side& from, std::vector<uint8_t>& d) {
      (&from == &p.a ? fromA : fromB).push_back(d);
      return true;
    };
  }
};

struct DisguiseCase {
  const char* name;
  std::string uapi;
  // Expected shape of the initiator's preamble and messages.
  size_t signatures = 0;
  std::vector<size_t> signatureSizes;
  uint32_t jc = 0, jmin = 0, jmax = 0;
  uint32_t s[4] = {0, 0, 0, 0};
  ValueRange h[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  bool headersVisible = true;  // no header protection
  bool trailers = false;
};

class DisguiseTest : public ::testing::TestWithParam<DisguiseCase> {};

TEST_P(DisguiseTest, HandshakeDataAndWireShape) {
  const DisguiseCase& c = GetParam();
  Pair p(c.uapi, c.uapi);
  Capture cap;
  EXPECT_EQ(p.sendAtoB("hello"), SendStatus::Queued);
  p.pump(16, cap.tap(p));
  ASSERT_TRUE(p.a.core->peer(0)->hasSession()) << c.name;
  ASSERT_EQ(p.b.delivered.size(), 1u);
  EXPECT_EQ(text(p.b.delivered[0]), "hello");
  // b answers on the session a confirmed; several packets each way.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.sendBtoA("pong" + std::to_string(i)), SendStatus::Sent);
    EXPECT_EQ(p.sendAtoB("ping" + std::to_string(i)), SendStatus::Sent);
  }
  p.pump(16, cap.tap(p));
  ASSERT_EQ(p.a.delivered.size(), 5u);
  EXPECT_EQ(text(p.a.delivered[4]), "pong4");
  ASSERT_EQ(p.b.delivered.size(), 6u);

  const size_t trailerMax = c.trailers ? kMaxTrailer + 1 : 0;
  auto sized = [&](size_t got, size_t want) { return got >= want && got <= want + trailerMax; };
  auto headerAt = [&](const std::vector<uint8_t>& d, int k) { return loadLE32(&d[c.s[k]]); };
  // Initiator: signature packets, junk, then the initiation.
  const auto& A = cap.fromA;
  ASSERT_GE(A.size(), c.signatures + c.jc + 1);
  for (size_t i = 0; i < c.signatures; ++i) EXPECT_EQ(A[i].size(), c.signatureSizes[i]) << c.name << " i" << i + 1;
  for (size_t i = c.signatures; i < c.signatures + c.jc; ++i) {
    EXPECT_GE(A[i].size(), c.jmin) << c.name;
    EXPECT_LE(A[i].size(), c.jmax) << c.name;
  }
  const auto& initiation = A[c.signatures + c.jc];
  EXPECT_TRUE(sized(initiation.size(), c.s[0] + 148)) << c.name << " " << initiation.size();
  if (c.headersVisible) {
    EXPECT_TRUE(c.h[0].contains(headerAt(initiation, 0))) << c.name;
  }
  // Responder: the response first.
  ASSERT_FALSE(cap.fromB.empty());
  EXPECT_TRUE(sized(cap.fromB[0].size(), c.s[1] + 92)) << c.name;
  if (c.headersVisible) {
    EXPECT_TRUE(c.h[1].contains(headerAt(cap.fromB[0], 1))) << c.name;
  }
  // Transport messages from both sides.
  std::vector<std::vector<uint8_t>> data(A.begin() + c.signatures + c.jc + 1, A.end());
  data.insert(data.end(), cap.fromB.begin() + 1, cap.fromB.end());
  ASSERT_GE(data.size(), 11u);
  std::set<uint32_t> seen;
  for (const auto& d : data) {
    EXPECT_GE(d.size(), c.s[3] + 32) << c.name;
    if (c.headersVisible) {
      EXPECT_TRUE(c.h[3].contains(headerAt(d, 3))) << c.name;
      seen.insert(headerAt(d, 3));
    } else {
      // Protected: the plain word of a transport message is not visible.
      EXPECT_FALSE(headerAt(d, 3) == 4) << c.name;
    }
  }
  if (c.headersVisible && c.h[3].hi - c.h[3].lo > 1000) {
    EXPECT_GT(seen.size(), 1u) << "a range varies the word";
  }
}

const std::string kHpk = "header_protection_key=" + std::string(64, 'a') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Settings, DisguiseTest,
    ::testing::Values(
        DisguiseCase{"plain", ""},
        DisguiseCase{"awg1",
                     "jc=4\njmin=40\njmax=70\ns1=15\ns2=30\nh1=1234\nh2=5678\nh3=9012\nh4=3456\n",
                     0,
                     {},
                     4,
                     40,
                     70,
                     {15, 30, 0, 0},
                     {{1234, 1234}, {5678, 5678}, {9012, 9012}, {3456, 3456}}},
        DisguiseCase{"awg2 ranges, s3 s4, signatures",
                     "jc=2\njmin=10\njmax=10\ns1=5\ns2=6\ns3=7\ns4=8\nh1=100-199\nh2=200-299\nh3=300-399\n"
                     "h4=400000-900000\ni1=<b 0xc0ffee><c><t><r 10>\ni2=<rc 5><rd 3><dz 2>\n",
                     2,
                     {3 + 4 + 4 + 10, 10},
                     2,
                     10,
                     10,
                     {5, 6, 7, 8},
                     {{100, 199}, {200, 299}, {300, 399}, {400000, 900000}}},
        DisguiseCase{"header protection, trailers, content padding",
                     "s1=12\ns2=12\ns3=12\ns4=12\n" + kHpk + "random_trailers=true\ncontent_padding_addition=16-64\n",
                     0,
                     {},
                     0,
                     0,
                     0,
                     {12, 12, 12, 12},
                     {{1, 1}, {2, 2}, {3, 3}, {4, 4}},
                     false,
                     true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(DeviceCore, MismatchedHeaderFailsCleanlyAndRetries) {
  Pair p("h1=1000\n", "h1=2000\n");
  EXPECT_EQ(p.sendAtoB("x"), SendStatus::Queued);
  p.run(12s);
  EXPECT_FALSE(p.a.core->peer(0)->hasSession());
  EXPECT_GE(p.b.core->counters().unrecognised, 2u);
  EXPECT_TRUE(p.a.logged("Handshake did not complete after 5 seconds, retrying (try 2)"));
  EXPECT_TRUE(p.b.delivered.empty());
}

TEST(DeviceCore, RetriesThenGivesUpOnTheVirtualClock) {
  struct Case {
    std::string uapi;
    uint32_t attempts;
    Duration within;
  } cases[] = {{"", 20, 110s}, {"rekey_timeout=2\nmax_handshake_attempts=3\n", 3, 8s}};
  for (const auto& c : cases) {
    Pair p(c.uapi, "");
    EXPECT_EQ(p.sendAtoB("lost"), SendStatus::Queued);
    p.run(c.within, 100ms, [](const Side&, std::vector<uint8_t>&) { return false; });
    EXPECT_EQ(p.a.countLogged("Sending handshake initiation"), c.attempts) << c.uapi;
    EXPECT_EQ(p.a.countLogged("retrying (try"), c.attempts - 1) << c.uapi;
    EXPECT_TRUE(p.a.logged("Handshake did not complete after " + std::to_string(c.attempts) + " attempts, giving up"))
        << c.uapi;
    EXPECT_EQ(p.a.core->peer(0)->queued(), 0u);
    // The next packet starts over.
    EXPECT_EQ(p.sendAtoB("again"), SendStatus::Queued);
    p.pump();
    EXPECT_EQ(p.b.delivered.size(), 1u);
  }
}

TEST(DeviceCore, RekeysAfterTheSessionAgeAndKeepsData) {
  Pair p("rekey_after_time=10\nreject_after_time=30\n", "rekey_after_time=10\nreject_after_time=30\n");
  p.sendAtoB("first");
  p.pump();
  ASSERT_EQ(p.b.delivered.size(), 1u);
  auto before = p.a.core->peer(0)->lastHandshake();
  p.run(11s);
  EXPECT_EQ(p.sendAtoB("after"), SendStatus::Sent);  // old session, and a new handshake starts
  p.pump();
  EXPECT_EQ(p.a.countLogged("Sending handshake initiation"), 2u);
  EXPECT_GT(*p.a.core->peer(0)->lastHandshake(), *before);
  EXPECT_EQ(p.sendAtoB("new"), SendStatus::Sent);
  EXPECT_EQ(p.sendBtoA("back"), SendStatus::Sent);
  p.pump();
  ASSERT_EQ(p.b.delivered.size(), 3u);
  EXPECT_EQ(text(p.b.delivered[2]), "new");
  ASSERT_FALSE(p.a.delivered.empty());
  EXPECT_EQ(text(p.a.delivered.back()), "back");
  // A session past reject_after_time is not used: with the wire cut no new
  // one comes, and the packet waits.
  p.run(31s, 100ms, [](const Side&, std::vector<uint8_t>&) { return false; });
  EXPECT_EQ(p.sendAtoB("late"), SendStatus::Queued);
}

TEST(DeviceCore, BothSidesInitiatingAtOnceEndWithWorkingSessions) {
  Pair p;
  ASSERT_FALSE(p.b.core->set("public_key=" + hexKey(publicKeyOf(p.privA)) + "\nendpoint=" + p.a.self.str() + "\n"));
  EXPECT_EQ(p.sendAtoB("from a"), SendStatus::Queued);
  EXPECT_EQ(p.sendBtoA("from b"), SendStatus::Queued);
  p.pump();
  ASSERT_EQ(p.b.delivered.size(), 1u);
  ASSERT_EQ(p.a.delivered.size(), 1u);
  EXPECT_EQ(text(p.b.delivered[0]), "from a");
  EXPECT_EQ(text(p.a.delivered[0]), "from b");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.sendAtoB("a" + std::to_string(i)), SendStatus::Sent);
    EXPECT_EQ(p.sendBtoA("b" + std::to_string(i)), SendStatus::Sent);
    p.pump();
  }
  EXPECT_EQ(p.b.delivered.size(), 4u);
  EXPECT_EQ(p.a.delivered.size(), 4u);
}

TEST(DeviceCore, ReceiverSendsKeepaliveAfterSilence) {
  Pair p;
  p.sendAtoB("one");
  p.pump();
  size_t before = p.a.countLogged("Receiving keepalive packet");
  p.run(11s);
  EXPECT_GT(p.a.countLogged("Receiving keepalive packet"), before);
}

TEST(DeviceCore, SilentPeerAfterDataStartsNewHandshake) {
  Pair p;
  p.sendAtoB("one");
  p.pump();
  // b goes silent; a keeps sending.
  p.sendAtoB("two");
  p.run(16s, 100ms, [&](const Side& from, std::vector<uint8_t>&) { return &from == &p.a; });
  EXPECT_TRUE(p.a.logged("Retrying handshake because we stopped hearing back after 15 seconds"));
}

TEST(DeviceCore, CookieReplyUnderLoadThenHandshake) {
  for (bool cookiesOff : {false, true}) {
    std::string u = cookiesOff ? "disable_cookies=true\n" : "";
    Pair p(u, u);
    p.b.core->setUnderLoadThreshold(0);
    p.sendAtoB("x");
    p.run(6s);
    EXPECT_TRUE(p.a.core->peer(0)->hasSession()) << cookiesOff;
    EXPECT_EQ(p.b.delivered.size(), 1u);
    EXPECT_EQ(p.b.core->counters().cookiesSent > 0, !cookiesOff);
    EXPECT_EQ(p.a.logged("Received cookie response"), !cookiesOff);
  }
}

TEST(DeviceCore, AFloodOfInitiationsCostsCookiesNotHandshakes) {
  // Anyone who knows the responder's public key can MAC initiations; past
  // the load threshold the responder answers them with cookies instead of
  // DH work, so a flood cannot stall it.
  Pair p;
  Identity stranger = Identity::fromPrivate(newPrivateKey());
  RemoteKeys toB = RemoteKeys::make(stranger, publicKeyOf(p.privB), Key{});
  const int flood = 400;
  for (int i = 0; i < flood; ++i) {
    std::vector<uint8_t> msg(init::kSize);
    HandshakeState hs;
    ASSERT_TRUE(hs.createInitiation(stranger, toB, p.clock.wallNow(),
                                    std::span<uint8_t, init::kSize>(msg.data(), init::kSize)));
    storeLE32(&msg[init::kType], 1);
    storeLE32(&msg[init::kSender], uint32_t(i));
    CookieJar jar;
    jar.addMacs(msg, init::kMac1, toB.mac1Key, p.clock.now());
    p.b.core->receiveDatagram(p.a.self, msg);
  }
  const CoreCounters& c = p.b.core->counters();
  EXPECT_TRUE(p.b.core->underLoad());
  EXPECT_LE(c.badHandshake, 128u) << "DH work past the threshold";
  EXPECT_GE(c.cookiesSent, uint64_t(flood - 128));
  // The genuine peer still gets through: it answers the cookie and retries.
  p.b.outbox.clear();
  p.sendAtoB("real");
  p.run(7s);
  EXPECT_EQ(p.b.delivered.size(), 1u);
}

TEST(DeviceCore, ReplaysAndForeignSourcesAreDropped) {
  Pair p;
  std::vector<std::vector<uint8_t>> wire;
  p.sendAtoB("one");
  p.pump(16, [&](const Side& from, std::vector<uint8_t>& d) {
    if (&from == &p.a) wire.push_back(d);
    return true;
  });
  ASSERT_EQ(p.b.delivered.size(), 1u);
  for (auto d : wire) p.b.core->receiveDatagram(p.a.self, d);  // replay everything a sent
  EXPECT_EQ(p.b.delivered.size(), 1u);
  // b sends a packet whose source a does not route to b.
  auto spoofed = testing::udpPacket(IpAddr::v4(10, 9, 0, 99), p.addrA, std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(p.b.core->sendPacket(spoofed), SendStatus::Sent);
  p.pump();
  EXPECT_TRUE(p.a.delivered.empty());
  EXPECT_TRUE(p.a.logged("disallowed source address 10.9.0.99"));
}

TEST(DeviceCore, MalformedOutgoingPacketsAreDropped) {
  Pair p;
  auto good = testing::udpPacket(p.addrA, p.addrB, std::vector<uint8_t>{1, 2, 3, 4});
  auto shortened = good;
  shortened.pop_back();  // the header still claims the full length
  std::vector<uint8_t> notIp(40, 0x11);
  std::vector<uint8_t> tiny = {0x45, 0, 0};
  for (const auto& bad : {shortened, notIp, tiny}) EXPECT_EQ(p.a.core->sendPacket(bad), SendStatus::Dropped);
  EXPECT_TRUE(p.a.outbox.empty()) << "nothing sent, no handshake started";
  EXPECT_EQ(p.a.core->sendPacket(good), SendStatus::Queued);
}

TEST(DeviceCore, GetReportsHandshakeAndCounters) {
  Pair p;
  p.sendAtoB("one");
  p.pump();
  std::string g = p.a.core->get(40001);
  EXPECT_NE(g.find("last_handshake_time_sec="), std::string::npos);
  EXPECT_EQ(g.find("last_handshake_time_sec=0\n"), std::string::npos);
  EXPECT_EQ(g.find("tx_bytes=0\n"), std::string::npos);
  EXPECT_EQ(g.find("rx_bytes=0\n"), std::string::npos);
  EXPECT_NE(g.find("endpoint=192.0.2.2:51820\n"), std::string::npos);
}

TEST(DeviceCore, SendErrorsAreLoggedWithTheirReason) {
  Pair p;
  p.a.sendError = errorf("sendto: %w", systemError(ENETUNREACH));
  p.sendAtoB("x");
  EXPECT_TRUE(p.a.logged("Failed to send handshake initiation: sendto: network is unreachable"));
  // The responder knows no endpoint until the initiator speaks: its packets
  // wait, and its attempts are paced like any other.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(p.sendBtoA("early"), SendStatus::Queued);
  EXPECT_EQ(p.b.errors.size(), 1u);
  EXPECT_TRUE(p.b.logged("Failed to send handshake initiation: no known endpoint for peer"));
  p.run(6s);
  EXPECT_EQ(p.b.errors.size(), 2u) << "one more at the retry";
}

TEST(DeviceCore, HostileDatagramsAreCountedNotTrusted) {
  Pair p("h1=77\nh2=78\nh3=79\nh4=80\n", "h1=77\nh2=78\nh3=79\nh4=80\n");
  std::vector<uint8_t> d;
  for (size_t size : {0, 1, 4, 31, 32, 33, 64, 92, 148, 1500, 65535}) {
    for (uint32_t type : {77u, 78u, 79u, 80u, 1u, 0xffffffffu}) {
      d.assign(size, 0);
      randomBytes(d);
      if (size >= 4) storeLE32(d.data(), type);
      p.b.core->receiveDatagram(p.a.self, d);
    }
  }
  EXPECT_TRUE(p.b.delivered.empty());
  EXPECT_FALSE(p.b.core->peer(0)->hasSession());
  EXPECT_GT(p.b.core->counters().badMac + p.b.core->counters().unknownIndex + p.b.core->counters().unrecognised, 0u);
  // The device still works afterwards.
  p.sendAtoB("ok");
  p.pump();
  EXPECT_EQ(p.b.delivered.size(), 1u);
}

}  // namespace
}  // namespace lumarin::awg
