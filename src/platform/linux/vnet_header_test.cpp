#include "platform/linux/vnet_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumarin::platform::linuxos {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A TCP segment with a correct checksum, computed the long way (field zero,
// pseudo-header and segment summed, complemented).
std::vector<uint8_t> tcpPacket(bool v4, size_t payload) {
  size_t ip = v4 ? 20 : 40;
  std::vector<uint8_t> p(ip + 20);
  if (v4) {
    p[0] = 0x45;
    size_t total = ip + 20 + payload;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 6;
    uint8_t addrs[8] = {10, 0, 0, 2, 192, 0, 2, 1};
    std::copy(addrs, addrs + 8, p.begin() + 12);
  } else {
    p[0] = 0x60;
    size_t len = 20 + payload;
    p[4] = static_cast<uint8_t>(len >> 8);
    p[5] = static_cast<uint8_t>(len);
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i);
  }
  p[ip + 0] = 0xc3;  // ports, sequence and flags: any values
  p[ip + 3] = 80;
  p[ip + 4] = 0x12;
  p[ip + 12] = 5 << 4;
  p[ip + 13] = 0x18;
  auto data = pattern(payload, static_cast<uint8_t>(payload));
  p.insert(p.end(), data.begin(), data.end());
  uint64_t sum = v4 ? checksumAdd(0, std::span(p).subspan(12, 8)) : checksumAdd(0, std::span(p).subspan(8, 32));
  sum += 6 + (p.size() - ip);
  sum = checksumAdd(sum, std::span(p).subspan(ip));
  uint16_t c = static_cast<uint16_t>(~checksumFold(sum));
  p[ip + 16] = static_cast<uint8_t>(c >> 8);
  p[ip + 17] = static_cast<uint8_t>(c);
  return p;
}

TEST(VnetHeader, FieldsAreLittleEndianOnTheWire) {
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  h.gsoType = VnetHeader::kGsoTcp6;
  h.headerLength = 0x0102;
  h.gsoSize = 0x0304;
  h.checksumStart = 0x0506;
  h.checksumOffset = 0x0708;
  uint8_t b[kVnetHeaderSize];
  h.encode(b);
  const uint8_t want[kVnetHeaderSize] = {1, 4, 2, 1, 4, 3, 6, 5, 8, 7};
  EXPECT_TRUE(std::equal(b, b + kVnetHeaderSize, want));
  VnetHeader back = VnetHeader::decode(b);
  EXPECT_EQ(back.gsoSize, 0x0304);
  EXPECT_EQ(back.checksumOffset, 0x0708);
}

// What the stack writes as one large segment, the kernel completes to the
// very checksum the stack computed; the reader's completion of a partial
// checksum gives the same bytes back. Odd payload lengths check the last byte.
TEST(VnetHeader, LargeTcpSegmentsGoWithAPartialChecksumThatCompletesToTheOriginal) {
  for (bool v4 : {true, false}) {
    for (size_t payload : {size_t{3000}, size_t{64999}, size_t{4001}}) {
      SCOPED_TRACE(testing::Message() << (v4 ? "IPv4 " : "IPv6 ") << payload);
      auto original = tcpPacket(v4, payload);
      size_t headers = (v4 ? 20 : 40) + 20;
      VnetWrite w = vnetWriteFor(original, 1500);
      ASSERT_EQ(w.headLength, headers);
      EXPECT_EQ(w.header.flags, VnetHeader::kNeedsChecksum);
      EXPECT_EQ(w.header.gsoType, v4 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6);
      EXPECT_EQ(w.header.gsoSize, 1500 - headers);
      EXPECT_EQ(w.header.headerLength, headers);
      EXPECT_EQ(w.header.checksumStart, headers - 20);
      EXPECT_EQ(w.header.checksumOffset, 16);

      std::vector<uint8_t> onWire(w.head, w.head + w.headLength);
      onWire.insert(onWire.end(), original.begin() + static_cast<long>(headers), original.end());
      EXPECT_NE(onWire, original);  // the checksum field holds the pseudo-header sum
      ASSERT_TRUE(completeChecksum(onWire, w.header));
      EXPECT_EQ(onWire, original);
    }
  }
}

TEST(VnetHeader, PacketsThatFitOrAreNotTcpGoAsTheyAre) {
  auto small = tcpPacket(true, 1000);
  auto udp = tcpPacket(true, 3000);
  udp[9] = 17;
  auto badOffset = tcpPacket(true, 3000);
  badOffset[20 + 12] = 2 << 4;  // a TCP header shorter than 20 bytes
  auto cut = tcpPacket(false, 3000);
  cut.resize(50);  // IPv6 header and a part of TCP's: a long MTU-less packet is not needed
  for (const auto& p : {small, udp, badOffset}) {
    VnetWrite w = vnetWriteFor(p, 1500);
    EXPECT_EQ(w.headLength, 0u);
    EXPECT_EQ(w.header.gsoType, VnetHeader::kGsoNone);
    EXPECT_EQ(w.header.flags, 0);
  }
  EXPECT_EQ(vnetWriteFor(cut, 40).headLength, 0u);
  EXPECT_EQ(vnetWriteFor(std::vector<uint8_t>(3000, 0x45), 1500).headLength, 0u);
}

TEST(VnetHeader, PartialChecksumOffsetsOutsideThePacketAreRefused) {
  auto p = tcpPacket(true, 100);
  const auto before = p;
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  for (auto [start, offset] : {std::pair<uint16_t, uint16_t>{20, 200}, {200, 0}, {static_cast<uint16_t>(p.size() - 1), 0},
                               {0xffff, 0xffff}}) {
    h.checksumStart = start;
    h.checksumOffset = offset;
    EXPECT_FALSE(completeChecksum(p, h)) << start << "+" << offset;
    EXPECT_EQ(p, before);
  }
}

TEST(VnetHeader, AUdpSumOfZeroIsSentAsAllOnes) {
  // An IPv4 UDP datagram whose data makes the complemented sum zero: the
  // field holds 0xffff afterwards, as UDP reserves zero for "no checksum".
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[9] = 17;
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  h.checksumStart = 20;
  h.checksumOffset = 6;
  p[26] = 0xff;  // the field's starting value: its sum makes the total 0xffff
  p[27] = 0xff;
  ASSERT_TRUE(completeChecksum(p, h));
  EXPECT_EQ(p[26], 0xff);
  EXPECT_EQ(p[27], 0xff);
}

}  // namespace
}  // namespace lumarin::platform::linuxos
