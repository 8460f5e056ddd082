#include "engines/proto/shadowsocks/packet_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/proto/shadowsocks/packet_codec.h"
#include "engines/proto/shadowsocks/socks_address.h"
#include "engines/proto/shadowsocks/test_conns.h"

namespace lumarin::ss {
namespace {

using testing::bytes;
using testing::destroyOnLoop;
using testing::scriptedPacketEndpoint;
using testing::ScriptedState;

Key testKey() { return *newShadowsocksKey("CHACHA20-IETF-POLY1305", "packets"); }

// A datagram from the server: `payload` from `source`.
std::vector<uint8_t> fromServer(const std::string& source, const std::string& payload) {
  PacketCodec codec(testKey(), nullptr);
  auto addr = encodeSocksAddress(source);
  std::vector<uint8_t> out(codec.sealedSize(addr->size + payload.size()));
  EXPECT_TRUE(codec.seal(addr->span(), bytes(payload), out));
  return out;
}

TEST(ShadowsocksPacketListener, WritesOneDatagramPerPacketAndReadsReplies) {
  auto state = std::make_shared<ScriptedState>();
  auto listener =
      newShadowsocksPacketListener(scriptedPacketEndpoint(state), testKey(), newPrefixSaltGenerator({0xDE, 0xAD}));
  EXPECT_EQ(listener->info.connType, ConnType::Tunneled);
  EXPECT_EQ(listener->info.firstHop, "server.test:8388");
  auto pc = blockOn(listener->listenPacket(Context::background()));
  ASSERT_TRUE(pc);

  ASSERT_EQ(*blockOn((*pc)->writeTo(bytes("ping"), HostPort{"192.0.2.1", 53})), 4u);
  ASSERT_EQ(state->writes.size(), 1u);
  EXPECT_EQ(state->writes[0][0], 0xDE);
  EXPECT_EQ(state->writes[0][1], 0xAD);
  PacketCodec server(testKey(), nullptr);
  auto opened = server.open(state->writes[0]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->source, (HostPort{"192.0.2.1", 53}));
  EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), "ping");

  // A forged datagram fails its own read only; the next one is read.
  state->datagrams.push_back(std::vector<uint8_t>(80, 0x01));
  state->datagrams.push_back(fromServer("192.0.2.1:53", "pong"));
  std::vector<uint8_t> buf(100);
  auto bad = blockOn((*pc)->readFrom(buf));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to decrypt packet: cipher: message authentication failed");
  auto good = blockOn((*pc)->readFrom(buf));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + good->first), "pong");
  EXPECT_EQ(good->second, (HostPort{"192.0.2.1", 53}));

  // A reply larger than the caller's buffer is not cut silently.
  state->datagrams.push_back(fromServer("192.0.2.1:53", std::string(200, 'L')));
  auto shortBuf = blockOn((*pc)->readFrom(buf));
  ASSERT_FALSE(shortBuf);
  EXPECT_EQ(shortBuf.error().text(), "short buffer");

  // A payload that cannot fit in one datagram is refused.
  std::string huge(1 << 20, 'h');
  auto tooBig = blockOn((*pc)->writeTo(bytes(huge), HostPort{"192.0.2.1", 53}));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "payload of 1048576 bytes does not fit in a packet");
  EXPECT_EQ(state->writes.size(), 1u);
  destroyOnLoop(*pc);
  EXPECT_TRUE(state->closed);
}

TEST(ShadowsocksPacketDialer, BindsToTheDialedAddress) {
  auto state = std::make_shared<ScriptedState>();
  auto dialer = newShadowsocksPacketDialer(scriptedPacketEndpoint(state), testKey());
  EXPECT_EQ(dialer->info.connType, ConnType::Tunneled);
  auto conn = blockOn(dialer->dial(Context::background(), "[::ffff:192.0.2.7]:123"));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->remoteAddr(), (HostPort{"192.0.2.7", 123}));
  ASSERT_TRUE(blockOn((*conn)->write(bytes("ntp?"))));
  auto opened = PacketCodec(testKey(), nullptr).open(state->writes.at(0));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->source, (HostPort{"192.0.2.7", 123}));

  state->datagrams.push_back(fromServer("192.0.2.8:123", "not for us"));
  state->datagrams.push_back(fromServer("192.0.2.7:123", "ntp!"));
  std::vector<uint8_t> buf(100);
  auto r = blockOn((*conn)->read(buf));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *r), "ntp!");

  auto bad = blockOn(dialer->dial(Context::background(), "192.0.2.7"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial udp 192.0.2.7: address 192.0.2.7: missing port in address");
  destroyOnLoop(*conn);
}

}  // namespace
}  // namespace lumarin::ss
