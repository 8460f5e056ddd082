/*
 * Pins the exact text produced by the UAPI writers and the reuse key, and checks the handshake
 * helpers (settle time, last-handshake parsing, kick target) against the awgtest validConfig
 * fixture. The expected jc, jmin, jmax, h1, keepalive and address values come from that fixture,
 * and keys are built with keyHex and keyB64.
 */
#include "lumarin/config/awg/awg_uapi_text.h"

#include <gtest/gtest.h>

#include "engines/awg/uapi.h"
#include "lumarin/config/awg/awg_handshake.h"
#include "lumarin/config/awg/awg_test_support.h"

namespace lumarin::config {
namespace {

using namespace awgtest;
using configyaml::ConfigNode;

TEST(AWGIPC, EveryTypedKeyInItsOrderAndFormat) {
  AWGConfig c = validConfig();
  c.s3 = 0;
  c.s4 = 20;
  c.h2 = " 200-300 ";
  c.h3 = "";
  c.i1 = " <b 0xf6ab3267fa><r 10> ";
  c.i3 = "<t>";
  c.headerProtectionKey = keyHex(5, true);
  // This chained assignment overrides the s3=0 and s4=20 set above, so all four paddings appear as
  // 12.
  c.s1 = c.s2 = c.s3 = c.s4 = 12;
  c.rekeyTimeout = "7";
  c.maxHandshakeAttempts = " 5 ";
  c.keepaliveTimeout = "   ";
  c.randomTrailers = false;
  c.disableCookies = true;
  // The preshared key is given in base64 but expected in hex, since every key passes through
  // awgKeyHex.
  c.peers[0].presharedKey = keyB64(3);
  c.peers[0].allowedIps = {" 10.8.0.0/24", "fd00::/64 "};
  auto text = awgIPC(c, "192.0.2.9:51820");
  ASSERT_TRUE(text) << text.error().text();
  // The expectation omits h3, keepalive_timeout and the other unset fields, and shows h2, i1 and
  // max_handshake_attempts trimmed.
  EXPECT_EQ(*text, "private_key=" + keyHex(1) +
                       "\n"
                       "jc=4\njmin=40\njmax=70\ns1=12\ns2=12\ns3=12\ns4=12\n"
                       "h1=1234567\nh2=200-300\n"
                       "i1=<b 0xf6ab3267fa><r 10>\ni3=<t>\n"
                       "header_protection_key=" +
                       keyHex(5) +
                       "\n"
                       "rekey_timeout=7\nmax_handshake_attempts=5\n"
                       "random_trailers=false\ndisable_cookies=true\n"
                       "public_key=" +
                       keyHex(2) + "\npreshared_key=" + keyHex(3) +
                       "\n"
                       "endpoint=192.0.2.9:51820\n"
                       "allowed_ip=10.8.0.0/24\nallowed_ip=fd00::/64\n"
                       "persistent_keepalive_interval=25\n");
}

// The cases cover an IPv6 literal left unchanged, an override winning over a name, and a name
// passed through when there is no override. Allowed IPs are cleared so the default routes must
// follow the endpoint line.
TEST(AWGIPC, EndpointsAndDefaultRoutes) {
  struct Case {
    std::string endpoint, override_, want;
  } cases[] = {
      {"[2001:db8::7]:51820", "", "endpoint=[2001:db8::7]:51820\n"},
      {"awg.test:51820", "[2001:db8::7]:51820", "endpoint=[2001:db8::7]:51820\n"},
      {"awg.test:51820", "", "endpoint=awg.test:51820\n"},
  };
  for (const Case& k : cases) {
    AWGConfig c = validConfig();
    c.peers[0].endpoint = k.endpoint;
    c.peers[0].allowedIps.clear();
    auto text = awgIPC(c, k.override_);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(k.want + "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"), std::string::npos) << *text;
  }
}

TEST(AWGIPC, ABadKeyFailsTheWholeText) {
  // The unary + turns each captureless lambda into a function pointer, giving the initializer list
  // a single element type.
  for (auto set : {+[](AWGConfig& c) { c.privateKey = "x"; }, +[](AWGConfig& c) { c.peers[0].publicKey = "x"; },
                   +[](AWGConfig& c) { c.peers[0].presharedKey = "x"; },
                   +[](AWGConfig& c) { c.headerProtectionKey = "x"; }}) {
    AWGConfig c = validConfig();
    set(c);
    auto text = awgIPC(c);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "not a 32-byte key in base64 or hex");
  }
}

TEST(AWGIPC, TheDeviceAcceptsTheDocument) {
  AWGConfig c = validConfig();
  c.peers[0].endpoint = "192.0.2.1:51820";
  auto text = awgIPC(c);
  ASSERT_TRUE(text);
  // This is a round trip through the device's own parser with MTU 1280; the keepalive of 25 and jc
  // of 4 must survive it.
  auto applied = awg::applySet(awg::DeviceConfig{}, *text, 1280);
  ASSERT_TRUE(applied) << applied.error().text();
  ASSERT_EQ(applied->peers.size(), 1u);
  EXPECT_EQ(applied->peers[0].persistentKeepalive, 25);
  EXPECT_EQ(applied->obf.jc, 4u);
}

TEST(AWGExtraUAPI, OwnedKeysAreIgnoredTheRestWrittenSorted) {
  AWGConfig c = validConfig();
  // listen_port and fwmark are owned keys; the rest check number, bool, double and trimmed-string
  // rendering.
  c.uapi = {{"listen_port", ConfigNode(int64_t(5))},
            {"zeta", ConfigNode(true)},
            {"foo", ConfigNode(int64_t(5))},
            {"ratio", ConfigNode(2.5)},
            {"name", ConfigNode(" spaced ")},
            {"fwmark", ConfigNode(int64_t(1))}};
  c.peers[0].uapi = {{"endpoint", ConfigNode("1.2.3.4:5")}, {"peer_knob", ConfigNode(int64_t(1))}};
  AWGExtraUAPI x = awgExtraUAPI(c);
  EXPECT_EQ(x.text, "foo=5\nname=spaced\nratio=2.5\nzeta=true\npublic_key=" + keyHex(2) +
                        "\nupdate_only=true\npeer_knob=1\n");
  EXPECT_EQ(x.ignored, (std::vector<std::string>{"peers[0].uapi.endpoint", "uapi.fwmark", "uapi.listen_port"}));
  // The 5 counted keys are foo, name, ratio, zeta and peer_knob.
  EXPECT_EQ(awgExtraUAPICount(x.text), 5);
  EXPECT_EQ(awgIgnoredUAPILine(x.ignored),
            "[awg] passthrough `uapi` keys IGNORED (a typed config field owns them; set that field instead): "
            "peers[0].uapi.endpoint, uapi.fwmark, uapi.listen_port");
  EXPECT_EQ(awgIgnoredUAPILine({}), "");

  AWGConfig plain = validConfig();
  plain.uapi = {{"listen_port", ConfigNode(int64_t(1))}};
  // A map holding only owned keys yields empty text.
  EXPECT_EQ(awgExtraUAPI(plain).text, "");
}

TEST(AWGReuseKey, EveryPartCounts) {
  AWGConfig c = validConfig();
  std::string base = awgReuseKey(c, "U", "X");
  const char nul = '\0';
  EXPECT_EQ(base, std::string("awg") + nul + "U" + nul + "10.8.0.2/32" + nul + "10.8.0.1" + nul + "0" + nul + "X");
  AWGConfig d = c;
  d.dns.push_back("10.8.0.3");
  EXPECT_NE(awgReuseKey(d, "U", "X"), base);
  d = c;
  d.mtu = 1400;
  EXPECT_NE(awgReuseKey(d, "U", "X"), base);
  EXPECT_NE(awgReuseKey(c, "U", "Y"), base);
  EXPECT_NE(awgReuseKey(c, "V", "X"), base);
}

TEST(AWGHandshake, SettleTimeFollowsRekeyTimeout) {
  struct Case {
    const char* rekeyTimeout;
    int seconds;
  } cases[] = {{"", 11}, {"7", 15}, {"20", 30}, {"14", 29}, {"3", 11}, {"0", 11}, {"x", 11},
               {"4-9", 19}, {"31", 30}, {"100-200", 30}, {" 7 ", 15}};
  for (const Case& k : cases) {
    AWGConfig c = validConfig();
    c.rekeyTimeout = k.rekeyTimeout;
    EXPECT_EQ(awgRebuildSettleFor(c), std::chrono::seconds(k.seconds)) << k.rekeyTimeout;
  }
}

TEST(AWGHandshake, LastHandshakeFromTheGetDocument) {
  // A zero seconds and nanoseconds pair, an empty document and unparseable seconds all mean no
  // handshake.
  EXPECT_FALSE(awgLastHandshakeFromGet("private_key=00\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"));
  EXPECT_FALSE(awgLastHandshakeFromGet(""));
  EXPECT_FALSE(awgLastHandshakeFromGet("last_handshake_time_sec=garbage\n"));
  auto t = awgLastHandshakeFromGet("public_key=ab\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 1700000000);
  // A non-zero nanoseconds field alone still counts as a handshake.
  EXPECT_TRUE(awgLastHandshakeFromGet("last_handshake_time_nsec=7\n"));
}

TEST(AWGHandshake, KickTargetAndItsLocalAddress) {
  namespace ip = boost::asio::ip;
  auto a = [](const char* s) { return ip::make_address(s); };
  struct Case {
    std::vector<std::string> allowed, dns;
    std::vector<ip::address> locals;
    const char* target;
    const char* local;
  } cases[] = {
      {{"0.0.0.0/0", "::/0"}, {}, {a("10.8.0.2")}, "1.1.1.1", "10.8.0.2"},
      {{"0.0.0.0/0"}, {"name.test", "10.8.0.1"}, {a("10.8.0.2")}, "10.8.0.1", "10.8.0.2"},
      {{"0.0.0.0/0", "10.66.0.0/24"}, {"10.8.0.1"}, {a("10.8.0.2")}, "10.66.0.0", "10.8.0.2"},
      {{"::/0", "fd00::9"}, {}, {a("10.8.0.2"), a("fd00::2")}, "fd00::9", "fd00::2"},
      {{"fd00::9"}, {}, {a("10.8.0.2")}, "fd00::9", "10.8.0.2"},
      {{"0.0.0.0/0"}, {"::ffff:10.1.1.1"}, {a("fd00::2"), a("10.8.0.2")}, "::ffff:10.1.1.1", "10.8.0.2"},
  };
  for (const Case& k : cases) {
    AWGConfig c = validConfig();
    c.peers[0].allowedIps = k.allowed;
    auto t = awgKickTarget(c, k.locals, k.dns);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->target.to_string(), k.target);
    EXPECT_EQ(t->local.to_string(), k.local);
  }
  // With no local addresses and no DNS servers there is no target.
  EXPECT_FALSE(awgKickTarget(validConfig(), {}, {}));
}

}  // namespace
}  // namespace lumarin::config
