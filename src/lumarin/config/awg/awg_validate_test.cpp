#include "lumarin/config/awg/awg_validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "lumarin/config/awg/awg_config.h"
#include "lumarin/config/awg/awg_test_support.h"

namespace lumarin::config {
namespace {

using namespace awgtest;
using configyaml::ConfigNode;

const std::string kNotAKey = "not a 32-byte key in base64 or hex";
const std::string kLineBreak =
    " contains a line break (the UAPI document is line-based; it would be applied as extra keys)";

TEST(AWGKeyHex, AcceptsBase64AndHexOfExactly32Bytes) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {keyB64(1), keyHex(1)},
      {keyHex(1, true), keyHex(1)},
      {"  " + keyHex(7) + "\n", keyHex(7)},
      {" " + keyB64(9) + "\t", keyHex(9)},
      {keyHex(1).substr(1), ""},                                    // 63 hex digits
      {keyHex(1) + "0", ""},                                        // 65 hex digits
      {keyHex(1).substr(0, 63) + "g", ""},                          // not hex, not base64 of 32 bytes
      {base64::encode(keyBytes(1).substr(1)), ""},                  // 31 bytes
      {base64::encode(keyBytes(1) + "x"), ""},                      // 33 bytes
      {base64::encode(keyBytes(1), base64::Encoding::RawStd), ""},  // padding left out
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = awgKeyHex(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), kNotAKey);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // A key whose base64 form uses the URL alphabet is not standard base64.
  std::string b(32, '\xfb');
  EXPECT_FALSE(awgKeyHex(base64::encode(b, base64::Encoding::URL)));
  EXPECT_TRUE(awgKeyHex(base64::encode(b, base64::Encoding::Std)));
}

TEST(AWGParseLocalAddr, PrefixesAndLiterals) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.8.0.2/32", "10.8.0.2"},
      {" 10.8.0.2 ", "10.8.0.2"},
      {"10.8.0.2/0", "10.8.0.2"},
      {"fd00::2/128", "fd00::2"},
      {"fd00::2", "fd00::2"},
      {"::ffff:10.0.0.1/96", "::ffff:10.0.0.1"},
      {"fe80::1%eth0", "fe80::1"},
      {"10.8.0.2/33", nullptr},
      {"fd00::2/129", nullptr},
      {"10.8.0.2/08", nullptr},
      {"10.8.0.2/+8", nullptr},
      {"10.8.0.2/", nullptr},
      {"010.8.0.2", nullptr},
      {"10.8.0.256", nullptr},
      {"10.8.0", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"10.8.0.2%eth0", nullptr},
      {"awg.test", nullptr},
      {"", nullptr},
      {"[fd00::2]", nullptr},
  };
  for (const auto& c : cases) {
    auto r = awgParseLocalAddr(c.in);
    if (!c.want) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), "not an IP or CIDR");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->to_string(), c.want) << c.in;
    }
  }
}

TEST(AWGUAPIValue, DeviceTextOfEachKind) {
  const std::pair<ConfigNode, const char*> cases[] = {
      {ConfigNode(), ""},
      {ConfigNode(int64_t{5}), "5"},
      {ConfigNode(int64_t{-7}), "-7"},
      {ConfigNode(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {ConfigNode(2.5), "2.5"},
      {ConfigNode(0.1), "0.1"},
      {ConfigNode(1e21), "1000000000000000000000"},
      {ConfigNode(1e-7), "0.0000001"},
      {ConfigNode(true), "true"},
      {ConfigNode(false), "false"},
      {ConfigNode(" spaced\t"), "spaced"},
      {ConfigNode(ConfigNode::List{ConfigNode(int64_t{1}), ConfigNode("a")}), "[1 a]"},
      {ConfigNode(ConfigNode::Map{{"k", ConfigNode("v")}}), "map[k:v]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(awgUAPIValue(v), want) << v.goValueText();
}

TEST(AWGSignaturePacket, TagSizesAndLimits) {
  const std::string hex131070(131070, 'a');
  struct Case {
    std::string text;
    size_t size;        // the bytes the tags describe (65536: over the limit)
    std::string error;  // for name "i1"
  };
  const std::string over = "awg i1 is over 65535 bytes: a signature packet is one UDP datagram";
  const Case cases[] = {
      {"", 0, ""},
      {"plain text, no tags", 0, ""},
      {"<b 0xdeadbeef>", 4, ""},
      {"<b deadbeef>", 4, ""},
      {"<b 0xabc>", 1, ""},  // half the digits, rounded down
      {"<b>", 0, ""},
      {"<t>", 4, ""},
      {"<t><t> <r 10>", 18, ""},
      {"<rc 8><rd 8><dz 4>", 20, ""},
      {"<r +5>", 5, ""},
      {"<r abc>", 0, ""},
      {"<r 0x10>", 0, ""},
      {"<r>", 0, ""},
      {"<x 99999>", 0, ""},
      {"<>", 0, ""},
      {"<r 70000", 0, ""},            // never closed: no tag
      {"< \t r\u00a0 12 >", 12, ""},  // words split on any white space
      {"<r 1 <t>", 1, ""},            // a tag runs to the next '>'
      {"<r 65535>", 65535, ""},
      {"<b 0x" + hex131070 + ">", 65535, ""},
      {"<r 65535><t>", 65536, over},
      {"<r 65536>", 65536, over},
      {"<b 0x" + hex131070 + "aa>", 65536, over},
      {"<r 99999999999999999999>", 65536, over},  // overflow counts as the largest value
      {"<r 9223372036854775807><r 9223372036854775807>", 65536, over},
      {"<r -1>", 65536, "awg i1: <r -1> has a negative length (the device would panic on the first handshake)"},
      {"<dz -99999999999999999999>", 65536,
       "awg i1: <dz -99999999999999999999> has a negative length (the device would panic on the first handshake)"},
      {"<r -0>", 0, ""},
  };
  for (const auto& c : cases) {
    Error e = awgCheckSignaturePacket("i1", c.text);
    EXPECT_EQ(e ? e.text() : "", c.error) << c.text.substr(0, 60);
    EXPECT_EQ(awgSignaturePacketSize(c.text), c.size) << c.text.substr(0, 60);
  }
}

// Every rule of validate(), with the value on each side of its boundary.
TEST(AWGValidate, RulesInOrderWithTheirTexts) {
  using Mutate = std::function<void(AWGConfig&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;  // empty: passes
  };
  auto peer = [](AWGConfig& c) -> AWGPeer& { return c.peers[0]; };
  auto hpk = [](AWGConfig& c) {
    c.headerProtectionKey = keyB64(5);
    c.s1 = c.s2 = c.s3 = c.s4 = 12;
  };
  const std::string s4Too =
      "awg s4=%d is too large for this build's device buffer: padding + %d message bytes = %d, the device holds 65535 "
      "per datagram (s4 <= %d at mtu=%d)";
  const Case cases[] = {
      {"valid", [](AWGConfig&) {}, ""},
      // 1. private key
      {"no private key", [](AWGConfig& c) { c.privateKey.clear(); }, "awg config has no privateKey"},
      {"blank private key", [](AWGConfig& c) { c.privateKey = " "; }, "awg privateKey: " + kNotAKey},
      {"hex private key", [](AWGConfig& c) { c.privateKey = keyHex(1); }, ""},
      {"private key first", [](AWGConfig& c) { c.privateKey.clear(), c.address.clear(), c.peers.clear(); },
       "awg config has no privateKey"},
      // 2. addresses
      {"no address", [](AWGConfig& c) { c.address.clear(); }, "awg config has no address (the tunnel's own IP)"},
      {"bad address", [](AWGConfig& c) { c.address.push_back("10.8.0.300"); },
       "awg address \"10.8.0.300\": not an IP or CIDR"},
      {"v6 address", [](AWGConfig& c) { c.address.push_back("fd00::2/128"); }, ""},
      // 3. peers
      {"no peers", [](AWGConfig& c) { c.peers.clear(); }, "awg config has no peers"},
      {"two peers", [](AWGConfig& c) { c.peers.push_back(c.peers[0]); },
       "awg config has 2 peers; this core supports exactly one (firstHop, the desktop bypass route and the route log "
       "all describe peer[0])"},
      // 4. peer 0
      {"no public key", [&](AWGConfig& c) { peer(c).publicKey.clear(); }, "awg peer 0 has no publicKey"},
      {"bad public key", [&](AWGConfig& c) { peer(c).publicKey = "abc"; }, "awg peer 0 publicKey: " + kNotAKey},
      {"bad preshared key", [&](AWGConfig& c) { peer(c).presharedKey = "abc"; },
       "awg peer 0 presharedKey: " + kNotAKey},
      {"preshared key", [&](AWGConfig& c) { peer(c).presharedKey = keyHex(3); }, ""},
      {"no endpoint", [&](AWGConfig& c) { peer(c).endpoint.clear(); }, "awg peer 0 has no endpoint"},
      {"endpoint without port", [&](AWGConfig& c) { peer(c).endpoint = "awg.test"; },
       "awg peer 0 endpoint \"awg.test\": address awg.test: missing port in address"},
      {"endpoint without host", [&](AWGConfig& c) { peer(c).endpoint = " :51820"; },
       "awg peer 0 endpoint \" :51820\" has no host"},
      {"port 0", [&](AWGConfig& c) { peer(c).endpoint = "awg.test:0"; },
       "awg peer 0 endpoint \"awg.test:0\" has an invalid port"},
      {"port 1", [&](AWGConfig& c) { peer(c).endpoint = "awg.test:1"; }, ""},
      {"port 65535", [&](AWGConfig& c) { peer(c).endpoint = "[fd00::1]:65535"; }, ""},
      {"port 65536", [&](AWGConfig& c) { peer(c).endpoint = "awg.test:65536"; },
       "awg peer 0 endpoint \"awg.test:65536\" has an invalid port"},
      {"port not decimal", [&](AWGConfig& c) { peer(c).endpoint = "awg.test:0x50"; },
       "awg peer 0 endpoint \"awg.test:0x50\" has an invalid port"},
      // 5. line safety of device lines
      {"h1 line feed", [](AWGConfig& c) { c.h1 = "1\n2"; }, "awg h1" + kLineBreak},
      {"h1 trailing line feed", [](AWGConfig& c) { c.h1 = " 5\r\n"; }, ""},
      {"i3 carriage return", [](AWGConfig& c) { c.i3 = "<t>\r<t>"; }, "awg i3" + kLineBreak},
      {"rekeyTimeout", [](AWGConfig& c) { c.rekeyTimeout = "5\n6"; }, "awg rekeyTimeout" + kLineBreak},
      {"maxHandshakeAttempts", [](AWGConfig& c) { c.maxHandshakeAttempts = "5\n6"; },
       "awg maxHandshakeAttempts" + kLineBreak},
      // 6. interface passthrough
      {"uapi key with space", [](AWGConfig& c) { c.uapi["two words"] = ConfigNode(int64_t{1}); },
       "awg uapi key \"two words\" is not a UAPI key (no '=', whitespace or line breaks)"},
      {"uapi key with =", [](AWGConfig& c) { c.uapi["a=b"] = ConfigNode("x"); },
       "awg uapi key \"a=b\" is not a UAPI key (no '=', whitespace or line breaks)"},
      {"uapi key untrimmed", [](AWGConfig& c) { c.uapi["k\u00a0"] = ConfigNode("x"); },
       "awg uapi key \"k\\u00a0\" is not a UAPI key (no '=', whitespace or line breaks)"},
      {"uapi value line break", [](AWGConfig& c) { c.uapi["jitter"] = ConfigNode("1\n2"); },
       "awg uapi.jitter" + kLineBreak},
      {"uapi value in a list", [](AWGConfig& c) { c.uapi["l"] = ConfigNode(ConfigNode::List{ConfigNode("a\nb")}); },
       "awg uapi.l" + kLineBreak},
      {"uapi fine", [](AWGConfig& c) { c.uapi["foo"] = ConfigNode(int64_t{5}), c.uapi["bar"] = ConfigNode(" x\n"); },
       ""},
      // 7. peer lines and passthrough
      {"endpoint line break", [&](AWGConfig& c) { peer(c).endpoint = "awg\n.test:1"; },
       "awg peer 0 endpoint" + kLineBreak},
      {"keepalive line break", [&](AWGConfig& c) { peer(c).persistentKeepalive = "2\n5"; },
       "awg peer 0 persistentKeepalive" + kLineBreak},
      {"allowed ip line break", [&](AWGConfig& c) { peer(c).allowedIps.push_back("10.0.0.0/8\nendpoint=x"); },
       "awg peer 0 allowedIps" + kLineBreak},
      {"peer uapi key", [&](AWGConfig& c) { peer(c).uapi["bad\tkey"] = ConfigNode(); },
       "awg peer 0 uapi key \"bad\\tkey\" is not a UAPI key (no '=', whitespace or line breaks)"},
      {"peer uapi value", [&](AWGConfig& c) { peer(c).uapi["k"] = ConfigNode("a\rb"); },
       "awg peer 0 uapi.k" + kLineBreak},
      // 8. paddings
      {"s1 negative", [](AWGConfig& c) { c.s1 = -1; }, "awg s1=-1 is out of range (0-65535)"},
      {"s2 above 65535", [](AWGConfig& c) { c.s2 = 65536; }, "awg s2=65536 is out of range (0-65535)"},
      {"s1 65387", [](AWGConfig& c) { c.s1 = 65387; }, ""},
      {"s1 65388", [](AWGConfig& c) { c.s1 = 65388; },
       "awg s1=65388 is too large for this build's device buffer: padding + 148 message bytes = 65536, the device "
       "holds 65535 per datagram (s1 <= 65387)"},
      {"s2 65443", [](AWGConfig& c) { c.s2 = 65443; }, ""},
      {"s2 65444", [](AWGConfig& c) { c.s2 = 65444; },
       "awg s2=65444 is too large for this build's device buffer: padding + 92 message bytes = 65536, the device "
       "holds 65535 per datagram (s2 <= 65443)"},
      {"s3 65471", [](AWGConfig& c) { c.s3 = 65471; }, ""},
      {"s3 65472", [](AWGConfig& c) { c.s3 = 65472; },
       "awg s3=65472 is too large for this build's device buffer: padding + 64 message bytes = 65536, the device "
       "holds 65535 per datagram (s3 <= 65471)"},
      {"s4 64223", [](AWGConfig& c) { c.s4 = 64223; }, ""},
      {"s4 64224", [](AWGConfig& c) { c.s4 = 64224; }, format(s4Too, 64224, 1312, 65536, 64223, 1280)},
      {"s4 65504", [](AWGConfig& c) { c.s4 = 65504; }, format(s4Too, 65504, 1312, 66816, 64223, 1280)},
      {"s4 at mtu 1420", [](AWGConfig& c) { c.mtu = 1420, c.s4 = 64084; },
       format(s4Too, 64084, 1452, 65536, 64083, 1420)},
      {"s4 at negative mtu", [](AWGConfig& c) { c.mtu = -5, c.s4 = 64224; },
       format(s4Too, 64224, 1312, 65536, 64223, 1280)},
      {"s4 at capped mtu", [](AWGConfig& c) { c.mtu = 70000, c.s4 = 1; }, format(s4Too, 1, 65535, 65536, 0, 65503)},
      {"s1 before s4", [](AWGConfig& c) { c.s4 = 70000, c.s1 = 70000; }, "awg s1=70000 is out of range (0-65535)"},
      // 9. junk
      {"jc negative", [](AWGConfig& c) { c.jc = -1; }, "awg jc=-1 is out of range (0-4294967295)"},
      {"jmax above 32 bits", [](AWGConfig& c) { c.jmax = 4294967296; },
       "awg jmax=4294967296 is out of range (0-4294967295)"},
      {"jmin at 32 bits", [](AWGConfig& c) { c.jmin = c.jmax = 4294967295; }, ""},
      {"jc 128", [](AWGConfig& c) { c.jc = 128; }, ""},
      {"jc 129", [](AWGConfig& c) { c.jc = 129; },
       "awg jc=129 is more than 128, AmneziaWG's documented maximum (1 <= Jc <= 128): the device builds that many "
       "junk datagrams, puts the set i1-i5 in front of them, and sends them all ahead of every handshake initiation"},
      {"jmin above jmax", [](AWGConfig& c) { c.jmin = 100, c.jmax = 50; }, "awg jmin=100 is greater than jmax=50"},
      {"jmin equals jmax", [](AWGConfig& c) { c.jmin = c.jmax = 50; }, ""},
      {"jc with jmin only", [](AWGConfig& c) { c.jc = 3, c.jmax.reset(); },
       "awg jc=3 requires both jmin and jmax (a partial junk range makes the device allocate ~4 GB per handshake)"},
      {"jc 1 alone", [](AWGConfig& c) { c.jmin.reset(), c.jmax.reset(), c.jc = 1; },
       "awg jc=1 requires both jmin and jmax (a partial junk range makes the device allocate ~4 GB per handshake)"},
      {"jc 0 alone", [](AWGConfig& c) { c.jmin.reset(), c.jmax.reset(), c.jc = 0; }, ""},
      // 10. signature packets, in key order
      {"i2 negative", [](AWGConfig& c) { c.i2 = "<b 0x01><r -1>"; },
       "awg i2: <r -1> has a negative length (the device would panic on the first handshake)"},
      {"i5 over", [](AWGConfig& c) { c.i5 = "<r 65000><r 600>"; },
       "awg i5 is over 65535 bytes: a signature packet is one UDP datagram"},
      {"i1 before i5", [](AWGConfig& c) { c.i5 = "<r -1>", c.i1 = "<r 70000>"; },
       "awg i1 is over 65535 bytes: a signature packet is one UDP datagram"},
      // 11. mtu
      {"mtu 67", [](AWGConfig& c) { c.mtu = 67; },
       "awg mtu=67 is out of range (68-65535; omit it for the default 1280)"},
      {"mtu 68", [](AWGConfig& c) { c.mtu = 68; }, ""},
      {"mtu 65535", [](AWGConfig& c) { c.mtu = 65535, c.s4.reset(); }, ""},
      {"mtu 65536", [](AWGConfig& c) { c.mtu = 65536; },
       "awg mtu=65536 is out of range (68-65535; omit it for the default 1280)"},
      {"mtu -1", [](AWGConfig& c) { c.mtu = -1; },
       "awg mtu=-1 is out of range (68-65535; omit it for the default 1280)"},
      // 12. header protection
      {"header protection", hpk, ""},
      {"bad header protection key", [&](AWGConfig& c) { hpk(c), c.headerProtectionKey = "xyz"; },
       "awg headerProtectionKey: " + kNotAKey},
      {"header protection without s3", [&](AWGConfig& c) { hpk(c), c.s3.reset(); },
       "awg headerProtectionKey requires s3 >= 12 (AWG3 derives the header-protection nonce from the S1-S4 padding)"},
      {"header protection with s2 11", [&](AWGConfig& c) { hpk(c), c.s2 = 11, c.s4.reset(); },
       "awg headerProtectionKey requires s2 >= 12 (AWG3 derives the header-protection nonce from the S1-S4 padding)"},
  };
  for (const auto& c : cases) {
    AWGConfig cfg = validConfig();
    c.mutate(cfg);
    Error e = cfg.validate();
    EXPECT_EQ(e ? e.text() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumarin::config
