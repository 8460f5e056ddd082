// UAPI set: every line or none; the device's own limits; get's layout.
#include "engines/awg/uapi.h"

#include <gtest/gtest.h>

namespace lumarin::awg {
namespace {

std::string key(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 15]); }

const std::string kPeer1 = key(1), kPeer2 = key(2);

DeviceConfig base() {
  auto c = applySet(
      {}, "private_key=" + key(7) + "\npublic_key=" + kPeer1 + "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\n",
      1420);
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

TEST(Uapi, RejectedSetChangesNothing) {
  struct Case {
    std::string text;
    std::string error;  // a piece of the message
  } cases[] = {
      {"jc=3\nbogus=1\n", "invalid UAPI device key: bogus"},
      {"public_key=" + kPeer1 + "\nlisten_port=5\n", "invalid UAPI peer key: listen_port"},
      {"listen_port=70000\n", "listen_port"},
      {"jc=x\n", "jc"},
      {"private_key=zz\n", "private_key"},
      {"noequals\n", "has no '='"},
      {"h1=5-3\n", "ends below its start"},
      {"h1=2\n", "h1=2 overlaps h2=2"},
      {"h1=100-200\nh2=150\n", "overlaps"},
      {"s1=65388\n", "s1=65388"},
      {"s4=64100\n", "s4=64100"},
      {"jc=200\njmin=1\njmax=2\n", "jc=200"},
      {"jc=2\njmin=50\njmax=10\n", "jmin=50 is greater than jmax=10"},
      {"jc=1\njmin=1\njmax=70000\n", "junk sizes"},
      {"header_protection_key=" + key(3) + "\ns1=12\ns2=12\ns3=12\n", "needs s4 >= 12"},
      {"i1=<x 1>\n", "unknown tag"},
      {"i2=<r 65536>\n", "longer than"},
      {"random_trailers=yes\n", "random_trailers"},
      {"rekey_timeout=0\n", "rekey_timeout=0 is out of range"},
      {"reject_after_time=100\n", "reject_after_time=100 must be later"},
      {"max_handshake_attempts=0\n", "max_handshake_attempts=0"},
      {"public_key=" + kPeer2 + "\nendpoint=example.com:1\n", "endpoint"},
      {"public_key=" + kPeer2 + "\nendpoint=[::1:5\n", "endpoint"},
      {"public_key=" + kPeer2 + "\nallowed_ip=10.0.0.0/33\n", "allowed_ip"},
      {"public_key=" + kPeer2 + "\nprotocol_version=2\n", "protocol_version"},
      {"public_key=" + kPeer2 + "\nremove=false\n", "remove"},
  };
  DeviceConfig cur = base();
  for (const auto& c : cases) {
    auto r = applySet(cur, "jc=5\njmin=10\njmax=20\n" + c.text, 1420);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << " -> " << r.error().text();
    // The copy was refused; the configuration the device holds is untouched.
    EXPECT_EQ(cur.obf.jc, 0u);
    EXPECT_EQ(cur.peers.size(), 1u);
  }
}

TEST(Uapi, KeysNeverAppearInErrors) {
  auto r = applySet({}, "private_key=" + key(9).substr(0, 63) + "g\n", 1420);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find(key(9).substr(0, 20)), std::string::npos) << r.error().text();
}

TEST(Uapi, PeerOperations) {
  DeviceConfig c = base();
  struct Step {
    std::string text;
    size_t peers;
    size_t allowedOfFirst;
  } steps[] = {
      {"public_key=" + kPeer1 + "\nallowed_ip=192.168.0.0/16\n", 1, 2},
      {"public_key=" + kPeer1 + "\nreplace_allowed_ips=true\nallowed_ip=172.16.0.1\n", 1, 1},
      {"public_key=" + kPeer2 + "\nupdate_only=true\nallowed_ip=1.1.1.1/32\n", 1, 1},
      {"public_key=" + kPeer2 + "\nallowed_ip=172.16.0.1/32\n", 2, 0},  // the newest claim wins
      {"public_key=" + kPeer1 + "\nremove=true\n", 1, 1},
      {"replace_peers=true\n", 0, 0},
  };
  for (const auto& s : steps) {
    auto r = applySet(c, s.text, 1420);
    ASSERT_TRUE(r) << s.text << ": " << r.error().text();
    c = *r;
    EXPECT_EQ(c.peers.size(), s.peers) << s.text;
    if (!c.peers.empty()) {
      EXPECT_EQ(c.peers[0].allowedIps.size(), s.allowedOfFirst) << s.text;
    }
  }
  // Our own public key as a peer is ignored.
  auto own = applySet(c, "public_key=" + hexKey(publicKeyOf(*c.privateKey)) + "\n", 1420);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->peers.empty());
}

TEST(Uapi, GetPrintsTheDocumentInOrder) {
  auto c = applySet(base(),
                    "fwmark=51\njc=3\njmin=10\njmax=20\ns1=5\nh1=100-200\ni1=<b 0xff>\nrandom_trailers=true\n"
                    "public_key=" +
                        kPeer1 + "\npersistent_keepalive_interval=25\n",
                    1420);
  ASSERT_TRUE(c) << c.error().text();
  PeerStatus st;
  st.lastHandshake = WallTime{std::chrono::nanoseconds(1700000000123456789LL)};
  st.txBytes = 10;
  st.rxBytes = 20;
  std::string want = "private_key=" + key(7) +
                     "\nlisten_port=4242\nfwmark=51\njc=3\njmin=10\njmax=20\ns1=5\n"
                     "h1=100-200\ni1=<b 0xff>\nrandom_trailers=true\npublic_key=" +
                     kPeer1 + "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=192.0.2.1:51820\n"
                     "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\ntx_bytes=10\n"
                     "rx_bytes=20\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\n";
  EXPECT_EQ(formatGet(*c, 4242, {st}), want);
}

TEST(Uapi, EndpointsAndPrefixes) {
  struct Case {
    std::string text;
    bool ok;
    std::string printed;
  } eps[] = {{"192.0.2.1:1", true, "192.0.2.1:1"},
             {"[2001:db8::1]:51820", true, "[2001:db8::1]:51820"},
             {"2001:db8::1:51820", false, ""},
             {"[192.0.2.1]:5", false, ""},
             {"192.0.2.1:0", false, ""},
             {"192.0.2.1", false, ""},
             {"host:5", false, ""}};
  for (const auto& c : eps) {
    auto e = Endpoint::parse(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.text;
    if (e) {
      EXPECT_EQ(e->str(), c.printed);
    }
  }
  auto p = Prefix::parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->str(), "10.0.0.0/8");
  EXPECT_TRUE(p->contains(*IpAddr::parse("10.255.0.1")));
  EXPECT_FALSE(p->contains(*IpAddr::parse("11.0.0.1")));
  auto p6 = Prefix::parse("fd00::1/127");
  ASSERT_TRUE(p6);
  EXPECT_TRUE(p6->contains(*IpAddr::parse("fd00::")));
  EXPECT_FALSE(p6->contains(*IpAddr::parse("fd00::2")));
}

}  // namespace
}  // namespace lumarin::awg
