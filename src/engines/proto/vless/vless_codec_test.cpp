#include "engines/proto/vless/vless_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumarin::proto {
namespace {

const Uuid kId = *parseUuid("00112233-4455-6677-8899-aabbccddeeff");

std::vector<uint8_t> idBytes() { return {kId.bytes.begin(), kId.bytes.end()}; }

TEST(VlessCodec, RequestLayout) {
  auto target = *encodeTargetAddress("example.com:443");
  struct Case {
    VlessCommand cmd;
    std::vector<uint8_t> tail;  // after version and id
  } cases[] = {
      {VlessCommand::Tcp, {0, 1, 0x01, 0xBB, 2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}},
      {VlessCommand::Udp, {0, 2, 0x01, 0xBB, 2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}},
      {VlessCommand::Mux, {0, 3}},  // Mux.Cool carries no address
  };
  for (const auto& c : cases) {
    auto req = encodeVlessRequest(kId, c.cmd, target);
    std::vector<uint8_t> want = {0};
    auto id = idBytes();
    want.insert(want.end(), id.begin(), id.end());
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(std::vector<uint8_t>(req.span().begin(), req.span().end()), want) << static_cast<int>(c.cmd);
  }
}

TEST(VlessCodec, ResponseHeaderInAnyPieces) {
  struct Case {
    std::vector<uint8_t> wire;
    size_t header;  // bytes of header at the front
  } cases[] = {
      {{0, 0}, 2},
      {{0, 0, 'h', 'i'}, 2},
      {{0, 3, 9, 9, 9, 'd', 'a', 't', 'a'}, 5},
      {{0, 255}, 0},  // addons announced, not all there: never done
  };
  for (const auto& c : cases) {
    // Byte by byte and at once.
    for (size_t piece : {size_t{1}, c.wire.size()}) {
      VlessResponseDecoder dec;
      size_t taken = 0;
      for (size_t off = 0; off < c.wire.size() && !dec.done(); off += piece) {
        auto used = dec.consume(std::span(c.wire).subspan(off, std::min(piece, c.wire.size() - off)));
        ASSERT_TRUE(used);
        taken += *used;
        if (!dec.done()) {
          EXPECT_EQ(*used, std::min(piece, c.wire.size() - off));
        }
      }
      EXPECT_EQ(dec.done(), c.header > 0);
      if (c.header) {
        EXPECT_EQ(taken, c.header);
      }
    }
  }
  VlessResponseDecoder dec;
  EXPECT_TRUE(dec.atStart());
  std::vector<uint8_t> bad = {1, 0};
  EXPECT_EQ(dec.consume(bad).error().text(), "vless: unexpected response version 1 (want 0)");
  EXPECT_EQ(dec.consume(bad).error().text(), "vless: unexpected response version 1 (want 0)");  // sticky
}

TEST(VlessCodec, DatagramsSurviveAnySplitting) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{1400}, size_t{2047}, size_t{2048}, size_t{40000}, kMaxVlessDatagram}) {
    std::vector<uint8_t> d(size);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    datagrams.push_back(d);
  }
  std::vector<uint8_t> wire;
  for (const auto& d : datagrams) {
    size_t at = wire.size();
    wire.resize(at + d.size() + 2);
    EXPECT_EQ(encodeVlessDatagram(d, std::span(wire).subspan(at)), d.size() + 2);
  }
  for (size_t maxPiece : {size_t{1}, size_t{3}, size_t{5000}, wire.size()}) {
    VlessDatagramDecoder dec;
    std::vector<std::vector<uint8_t>> got;
    size_t off = 0;
    while (got.size() < datagrams.size()) {
      if (auto d = dec.next()) {
        got.emplace_back(d->begin(), d->end());
        continue;
      }
      ASSERT_LT(off, wire.size());
      size_t n = std::min(wire.size() - off, 1 + rng() % maxPiece);
      size_t took = dec.feed(std::span(wire).subspan(off, n));
      ASSERT_GT(took, 0u);
      off += took;
    }
    EXPECT_EQ(off, wire.size());
    EXPECT_TRUE(dec.atBoundary());
    EXPECT_TRUE(got == datagrams) << maxPiece;
  }
  VlessDatagramDecoder cut;
  std::vector<uint8_t> partial = {0, 5, 'a'};
  cut.feed(partial);
  EXPECT_FALSE(cut.next());
  EXPECT_FALSE(cut.atBoundary());
}

}  // namespace
}  // namespace lumarin::proto
