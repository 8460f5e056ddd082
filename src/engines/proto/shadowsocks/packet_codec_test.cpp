#include "engines/proto/shadowsocks/packet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/proto/shadowsocks/socks_address.h"

namespace lumarin::ss {
namespace {

std::vector<uint8_t> sealOne(PacketCodec& codec, const std::string& target, const std::string& payload) {
  auto addr = encodeSocksAddress(target);
  EXPECT_TRUE(addr);
  std::vector<uint8_t> out(codec.sealedSize(addr->size + payload.size()));
  auto n = codec.seal(addr->span(), {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, out);
  EXPECT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  return out;
}

TEST(ShadowsocksPacket, RoundTripsWithFreshSaltsPerPacket) {
  for (const char* name : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-IETF-POLY1305"}) {
    auto key = newShadowsocksKey(name, "udp");
    ASSERT_TRUE(key);
    PacketCodec codec(*key, nullptr);
    for (std::string payload : {std::string(), std::string("x"), std::string(60000, 'p')}) {
      auto pkt = sealOne(codec, "[2001:db8::1]:5353", payload);
      ASSERT_EQ(pkt.size(), key->saltSize() + 19 + payload.size() + kTagSize);
      auto opened = codec.open(pkt);
      ASSERT_TRUE(opened) << name << ": " << opened.error().text();
      EXPECT_EQ(opened->source, (HostPort{"2001:db8::1", 5353}));
      EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), payload);
    }
    auto a = sealOne(codec, "1.2.3.4:5", "same"), b = sealOne(codec, "1.2.3.4:5", "same");
    EXPECT_NE(a, b) << "salts repeat";
  }
}

TEST(ShadowsocksPacket, PrefixStartsEverySalt) {
  auto key = newShadowsocksKey("AES-128-GCM", "udp");
  ASSERT_TRUE(key);
  std::vector<uint8_t> prefix = {0x16, 0x03, 0x01, 0xE9};
  PacketCodec codec(*key, newPrefixSaltGenerator(prefix));
  auto pkt = sealOne(codec, "1.2.3.4:5", "hi");
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 4), prefix);
  EXPECT_TRUE(codec.open(pkt));

  PacketCodec tooLong(*key, newPrefixSaltGenerator(std::vector<uint8_t>(17, 1)));
  std::vector<uint8_t> out(100);
  auto r = tooLong.seal({}, {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to generate salt: salt prefix of 17 bytes does not fit in a 16-byte salt");
}

TEST(ShadowsocksPacket, EveryFlippedByteAndShortPacketFails) {
  auto key = newShadowsocksKey("CHACHA20-IETF-POLY1305", "udp");
  ASSERT_TRUE(key);
  PacketCodec codec(*key, nullptr);
  auto pkt = sealOne(codec, "example.com:53", "query");
  for (size_t i = 0; i < pkt.size(); ++i) {
    auto bad = pkt;
    bad[i] ^= 0x01;
    auto r = codec.open(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().text(), "failed to decrypt packet: cipher: message authentication failed");
  }
  auto other = newShadowsocksKey("CHACHA20-IETF-POLY1305", "other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(PacketCodec(*other, nullptr).open(pkt));
  std::vector<uint8_t> shortPkt(pkt.begin(), pkt.begin() + 47);
  EXPECT_EQ(codec.open(shortPkt).error().text(), "packet of 47 bytes is too short");
}

TEST(ShadowsocksPacket, AuthenticPacketWithBadAddressFails) {
  auto key = newShadowsocksKey("AES-256-GCM", "udp");
  ASSERT_TRUE(key);
  PacketCodec codec(*key, nullptr);
  const uint8_t badAddr[] = {9, 1, 2};
  std::vector<uint8_t> out(codec.sealedSize(sizeof badAddr));
  ASSERT_TRUE(codec.seal(badAddr, {}, out));
  EXPECT_EQ(codec.open(out).error().text(), "invalid packet address: invalid socks address type 9");
}

}  // namespace
}  // namespace lumarin::ss
