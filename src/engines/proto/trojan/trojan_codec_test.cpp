#include "engines/proto/trojan/trojan_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumarin::proto::trojan {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TrojanCodec, PasswordKeyIsHexSha224) {
  // The published SHA-224 test vector for "abc".
  EXPECT_EQ(passwordKey("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(passwordKey("x").size(), kKeySize);
}

TEST(TrojanCodec, RequestLayout) {
  std::vector<uint8_t> out;
  std::string key = passwordKey("pw");
  ASSERT_FALSE(appendRequest(key, kCmdConnect, {"example.com", 443}, out));
  std::string want = key + "\r\n\x01\x03\x0b" "example.com\x01\xbb\r\n";
  EXPECT_EQ(std::string(out.begin(), out.end()), want);
  out.clear();
  ASSERT_FALSE(appendRequest(key, kCmdUdpAssociate, {"10.1.2.3", 53}, out));
  EXPECT_EQ(std::string(out.begin() + 58, out.end()), std::string("\x03\x01\x0a\x01\x02\x03\x00\x35\r\n", 10));
  EXPECT_TRUE(appendRequest(key, kCmdConnect, {"", 1}, out));
}

// Packets in one stream, fed in every piece size, come out whole and in order.
TEST(TrojanCodec, PacketsSurviveAnySplit) {
  std::vector<uint8_t> wire;
  std::vector<std::pair<HostPort, std::vector<uint8_t>>> sent = {
      {{"1.2.3.4", 53}, bytes("first")},
      {{"::1", 5353}, {}},
      {{"name.test", 80}, std::vector<uint8_t>(70000 % kMaxPayload, 0x5A)},
  };
  for (const auto& [dst, p] : sent) ASSERT_FALSE(appendPacket(dst, p, wire));
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, wire.size()}) {
    PacketDecoder dec;
    std::vector<std::pair<HostPort, std::vector<uint8_t>>> got;
    for (size_t off = 0; off < wire.size(); off += piece) {
      dec.feed(std::span<const uint8_t>(wire).subspan(off, std::min(piece, wire.size() - off)));
      PacketDecoder::Packet p;
      while (dec.next(p) == PacketDecoder::State::Packet)
        got.emplace_back(p.from, std::vector<uint8_t>(p.payload.begin(), p.payload.end()));
    }
    EXPECT_EQ(got, sent) << piece;
    EXPECT_EQ(dec.buffered(), 0u);
  }
  std::vector<uint8_t> big(kMaxPayload + 1);
  EXPECT_EQ(appendPacket({"1.2.3.4", 1}, big, wire).text(), "trojan: packet of 65536 bytes is too long");
}

TEST(TrojanCodec, BadPacketsFailForGood) {
  struct Case {
    std::vector<uint8_t> wire;
    std::string err;
  } cases[] = {
      {{0x02, 1, 2, 3, 4, 0, 80, 0, 1, '\r', '\n', 'x'}, "trojan: invalid address type 2 in a packet"},
      {{0x01, 1, 2, 3, 4, 0, 80, 0, 1, '\n', '\r', 'x'}, "trojan: packet header without CRLF"},
      {{0x03, 0x00, 0, 80, 0, 1, '\r', '\n', 'x'}, "trojan: invalid socks address: empty host name"},
  };
  for (const auto& c : cases) {
    PacketDecoder dec;
    dec.feed(c.wire);
    PacketDecoder::Packet p;
    EXPECT_EQ(dec.next(p), PacketDecoder::State::Failed);
    EXPECT_EQ(dec.error().text(), c.err);
    dec.feed(c.wire);
    EXPECT_EQ(dec.next(p), PacketDecoder::State::Failed);
  }
}

}  // namespace
}  // namespace lumarin::proto::trojan
