#include "engines/proto/mux/frame_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumarin::proto::mux {
namespace {

std::vector<uint8_t> v(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(MuxFrames, LayoutOfEachStatus) {
  auto target = *encodeTargetAddress("1.2.3.4:80");
  std::vector<uint8_t> data = {'h', 'i'};
  struct Case {
    const char* what;
    std::vector<uint8_t> got, want;
  } cases[] = {
      {"new with data",
       [&] {
         std::vector<uint8_t> o;
         appendNew(o, 7, Network::Tcp, target, std::span<const uint8_t>(data));
         return o;
       }(),
       v({0, 12, 0, 7, 1, 1, 1, 0, 80, 1, 1, 2, 3, 4, 0, 2, 'h', 'i'})},
      {"new without data",
       [&] {
         std::vector<uint8_t> o;
         appendNew(o, 0x0102, Network::Udp, target, std::nullopt);
         return o;
       }(),
       v({0, 12, 1, 2, 1, 0, 2, 0, 80, 1, 1, 2, 3, 4})},
      {"keep",
       [&] {
         std::vector<uint8_t> o;
         appendKeep(o, 7, data);
         return o;
       }(),
       v({0, 4, 0, 7, 2, 1, 0, 2, 'h', 'i'})},
      {"end",
       [] {
         std::vector<uint8_t> o;
         appendEnd(o, 7, false);
         appendEnd(o, 8, true);
         return o;
       }(),
       v({0, 4, 0, 7, 3, 0, 0, 4, 0, 8, 3, 2})},
      {"xudp new and keep",
       [&] {
         std::vector<uint8_t> o;
         GlobalId gid = {9, 9, 9, 9, 8, 8, 8, 8};
         appendNew(o, 3, Network::Udp, target, std::span<const uint8_t>(data), &gid);
         appendKeepTo(o, 3, *encodeTargetAddress("5.6.7.8:53"), data);
         return o;
       }(),
       v({0, 20, 0,   3,   1, 1,  2, 0, 80, 1, 1, 2, 3,  4, 9, 9, 9, 9, 8, 8, 8,   8,
          0, 2,  'h', 'i', 0, 12, 0, 3, 2,  1, 2, 0, 53, 1, 5, 6, 7, 8, 0, 2, 'h', 'i'})},
      {"keep-alive",
       [] {
         std::vector<uint8_t> o;
         appendKeepAlive(o);
         return o;
       }(),
       v({0, 4, 0, 0, 4, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MuxFrames, DecodeInAnyPieces) {
  std::mt19937 rng(3);
  std::vector<uint8_t> big(kMaxFrameData);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> wire;
  appendNew(wire, 1, Network::Tcp, *encodeTargetAddress("example.com:443"), std::span<const uint8_t>(big).first(10));
  appendKeep(wire, 1, big);
  appendKeepAlive(wire);
  appendKeep(wire, 2, {});
  appendEnd(wire, 1, true);
  // A Keep with an address, as servers that tag UDP replies send.
  for (int b : {0, 12, 0, 3, 2, 1, 2, 0, 53, 1, 8, 8, 8, 8, 0, 1, int{'x'}}) wire.push_back(static_cast<uint8_t>(b));
  for (size_t maxPiece : {size_t{1}, size_t{7}, size_t{5000}, wire.size()}) {
    FrameDecoder dec;
    std::vector<std::string> got;
    size_t off = 0;
    for (;;) {
      auto f = dec.next();
      ASSERT_TRUE(f) << f.error().text();
      if (*f) {
        const Frame& fr = **f;
        std::string s = std::to_string(fr.id) + "/" + std::to_string(static_cast<int>(fr.status)) + "/" +
                        std::to_string(fr.option) + "/" + std::to_string(fr.data.size());
        if (fr.target) s += "/" + fr.target->str();
        if (fr.status == Status::Keep && fr.id == 1) {
          EXPECT_TRUE(std::equal(fr.data.begin(), fr.data.end(), big.begin()));
        }
        got.push_back(s);
        continue;
      }
      if (off == wire.size()) break;
      size_t n = std::min(wire.size() - off, 1 + rng() % maxPiece);
      size_t took = dec.feed(std::span(wire).subspan(off, n));
      ASSERT_GT(took, 0u);
      off += took;
    }
    EXPECT_TRUE(dec.atBoundary());
    EXPECT_EQ(got, (std::vector<std::string>{"1/1/1/10/example.com:443", "1/2/1/65535", "0/4/0/0", "2/2/1/0", "1/3/2/0",
                                             "3/2/1/1/8.8.8.8:53"}))
        << maxPiece;
  }
}

TEST(MuxFrames, MalformedFramesFailStickily) {
  struct Case {
    std::vector<uint8_t> wire;
    std::string err;
  } cases[] = {
      {v({0, 3, 0, 1, 2}), "mux: invalid metadata length 3"},
      {v({2, 1}), "mux: invalid metadata length 513"},
      {v({0, 4, 0, 1, 9, 0}), "mux: unknown session status 9"},
      {v({0, 4, 0, 1, 1, 0}), "mux: New frame without a target"},
      {v({0, 5, 0, 1, 1, 0, 3}), "mux: unknown network 3"},
      {v({0, 7, 0, 1, 1, 0, 1, 0, 80}), "mux: truncated target address"},
      {v({0, 9, 0, 1, 1, 0, 1, 0, 80, 7, 1}), "mux: invalid target address type 7"},
  };
  for (const auto& c : cases) {
    FrameDecoder dec;
    dec.feed(c.wire);
    auto f = dec.next();
    ASSERT_FALSE(f) << c.err;
    EXPECT_EQ(f.error().text(), c.err);
    EXPECT_EQ(dec.next().error().text(), c.err);
    EXPECT_TRUE(dec.space().empty());
  }
}

}  // namespace
}  // namespace lumarin::proto::mux
