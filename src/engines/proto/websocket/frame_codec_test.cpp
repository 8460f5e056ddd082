#include "engines/proto/websocket/frame_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumarin::ws {
namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Decoded {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<FrameDecoder::Kind> controls;
  Error err;
  bool midMessage = false;
};

// Feeds wire to a decoder in random pieces, as a connection would receive it.
Decoded decodeAll(FrameDecoder& dec, std::vector<uint8_t> wire, uint32_t seed) {
  Decoded d;
  std::mt19937 rng(seed);
  std::vector<uint8_t> buf;
  size_t off = 0;
  std::vector<uint8_t> current;
  for (;;) {
    auto ev = dec.next(buf);
    // The event's bytes live in buf until they are taken.
    if (ev.kind == FrameDecoder::Kind::Data) current.insert(current.end(), ev.data.begin(), ev.data.end());
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ev.consumed));
    switch (ev.kind) {
      case FrameDecoder::Kind::Data:
        if (ev.messageEnd) d.messages.push_back(std::exchange(current, {}));
        continue;
      case FrameDecoder::Kind::Error:
        d.err = ev.err;
        return d;
      case FrameDecoder::Kind::NeedMore:
        if (off == wire.size()) {
          d.midMessage = dec.inMessage() || !buf.empty();
          return d;
        }
        {
          size_t n = std::min(wire.size() - off, static_cast<size_t>(1 + rng() % 9000));
          buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(off),
                     wire.begin() + static_cast<std::ptrdiff_t>(off + n));
          off += n;
        }
        continue;
      default:
        d.controls.push_back(ev.kind);
        if (ev.kind == FrameDecoder::Kind::Close) return d;
        continue;
    }
  }
}

TEST(WebSocketFrames, RoundTripEverySizeClassBothRoles) {
  for (Role sender : {Role::Client, Role::Server}) {
    Role receiver = sender == Role::Client ? Role::Server : Role::Client;
    FrameEncoder enc(sender);
    std::vector<uint8_t> wire;
    std::vector<std::vector<uint8_t>> sent;
    for (size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
      sent.push_back(pattern(n, static_cast<uint32_t>(n)));
      ASSERT_FALSE(enc.append(Opcode::Binary, true, sent.back(), wire));
    }
    // A message in three fragments with a ping between them.
    auto big = pattern(300000, 9);
    ASSERT_FALSE(enc.append(Opcode::Binary, false, std::span(big).first(1000), wire));
    ASSERT_FALSE(enc.append(Opcode::Ping, true, std::vector<uint8_t>{'p'}, wire));
    ASSERT_FALSE(enc.append(Opcode::Continuation, false, std::span(big).subspan(1000, 200000), wire));
    ASSERT_FALSE(enc.append(Opcode::Continuation, true, std::span(big).subspan(201000), wire));
    sent.push_back(big);
    ASSERT_FALSE(enc.append(Opcode::Close, true, FrameEncoder::closePayload(1000, "bye"), wire));
    FrameDecoder dec(receiver);
    auto d = decodeAll(dec, wire, 1);
    ASSERT_FALSE(d.err) << d.err.text();
    ASSERT_EQ(d.messages.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(d.messages[i] == sent[i]) << i;
    EXPECT_EQ(d.controls, (std::vector<FrameDecoder::Kind>{FrameDecoder::Kind::Ping, FrameDecoder::Kind::Close}));
    EXPECT_TRUE(dec.closed());
  }
}

TEST(WebSocketFrames, ClientFramesAreMaskedWithFreshKeys) {
  FrameEncoder enc(Role::Client);
  std::vector<uint8_t> a, b;
  std::vector<uint8_t> payload(64, 0);
  ASSERT_FALSE(enc.append(Opcode::Binary, true, payload, a));
  ASSERT_FALSE(enc.append(Opcode::Binary, true, payload, b));
  ASSERT_EQ(a.size(), 2 + 4 + 64u);
  EXPECT_EQ(a[1] & 0x80, 0x80);
  // The key of each frame is new, and the zero payload shows it repeated.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 2, a.begin() + 6), std::vector<uint8_t>(b.begin() + 2, b.begin() + 6));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 2, a.begin() + 6), std::vector<uint8_t>(a.begin() + 6, a.begin() + 10));
  std::vector<uint8_t> s;
  ASSERT_FALSE(FrameEncoder(Role::Server).append(Opcode::Binary, true, payload, s));
  EXPECT_EQ(s.size(), 2 + 64u);
  EXPECT_EQ(s[1], 64);
}

TEST(WebSocketFrames, MaskingMatchesAtAnyOffset) {
  uint8_t key[4] = {1, 2, 3, 4};
  auto data = pattern(1001, 3);
  auto whole = data;
  mask(whole, key);
  for (size_t split : {size_t{1}, size_t{3}, size_t{7}, size_t{500}}) {
    auto parts = data;
    mask(std::span(parts).first(split), key, 0);
    mask(std::span(parts).subspan(split), key, split);
    EXPECT_EQ(parts, whole) << split;
  }
}

std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(WebSocketFrames, MalformedFramesFailWithTheirReason) {
  struct Case {
    std::vector<uint8_t> wire;
    std::string err;
    size_t maxMessage = 0;
  } cases[] = {
      {bytes({0xC2, 0x00}), "websocket: reserved bits set in a frame"},
      {bytes({0x82, 0x81, 1, 2, 3, 4, 0}), "websocket: masked frame from the server"},
      {bytes({0x09, 0x00}), "websocket: fragmented control frame"},
      {bytes({0x89, 0x7E, 0x00, 0x7E}), "websocket: control frame longer than 125 bytes"},
      {bytes({0x88, 0x01, 0x03}), "websocket: close frame with a one-byte payload"},
      {bytes({0x88, 0x02, 0x03, 0xED}), "websocket: invalid close code 1005"},
      {bytes({0x8B, 0x00}), "websocket: unknown control opcode 11"},
      {bytes({0x83, 0x00}), "websocket: unknown opcode 3"},
      {bytes({0x80, 0x00}), "websocket: continuation frame without a message"},
      {bytes({0x02, 0x00, 0x82, 0x00}), "websocket: new message inside a fragmented message"},
      {bytes({0x82, 0x7E, 0x00, 0x10}), "websocket: frame length not in its shortest form"},
      {bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), "websocket: frame length not in its shortest form"},
      {bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), "websocket: frame length out of range"},
      {bytes({0x02, 0x03, 1, 2, 3, 0x80, 0x03, 4, 5, 6}), "websocket: message too large", 5},
  };
  for (const auto& c : cases) {
    FrameDecoder dec(Role::Client, c.maxMessage);
    auto d = decodeAll(dec, c.wire, 2);
    EXPECT_EQ(d.err.text(), c.err) << ::testing::PrintToString(c.wire);
    // The failure is sticky.
    std::vector<uint8_t> more = bytes({0x82, 0x00});
    EXPECT_EQ(dec.next(more).kind, FrameDecoder::Kind::Error);
  }
}

// A message longer than the limit fails as a whole: none of it is handed
// out as if it were the message.
TEST(WebSocketFrames, LimitFailsLongMessagesInsteadOfCuttingThem) {
  FrameEncoder enc(Role::Server);
  std::vector<uint8_t> wire;
  ASSERT_FALSE(enc.append(Opcode::Binary, true, pattern(1000, 1), wire));
  ASSERT_FALSE(enc.append(Opcode::Binary, true, pattern(1001, 2), wire));
  FrameDecoder dec(Role::Client, 1000);
  auto d = decodeAll(dec, wire, 3);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].size(), 1000u);
  EXPECT_EQ(d.err.text(), "websocket: message too large");
}

TEST(WebSocketFrames, CutStreamsEndMidMessage) {
  FrameEncoder enc(Role::Server);
  std::vector<uint8_t> wire;
  ASSERT_FALSE(enc.append(Opcode::Binary, true, pattern(70000, 1), wire));
  for (size_t cut : {size_t{1}, size_t{3}, size_t{9}, size_t{5000}, wire.size() - 1}) {
    FrameDecoder dec(Role::Client);
    auto d = decodeAll(dec, std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)), 4);
    EXPECT_FALSE(d.err);
    EXPECT_TRUE(d.messages.empty()) << cut;
    EXPECT_TRUE(d.midMessage) << cut;
  }
}

}  // namespace
}  // namespace lumarin::ws
