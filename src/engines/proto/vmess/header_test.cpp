#include "engines/proto/vmess/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace lumarin::proto::vmess {
namespace {

const Key16 kCmd = commandKey(*parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811"));

RequestHeader sampleHeader(Command cmd, const std::string& target, uint8_t padding) {
  RequestHeader h;
  for (size_t i = 0; i < 16; ++i) {
    h.bodyIv[i] = static_cast<uint8_t>(i);
    h.bodyKey[i] = static_cast<uint8_t>(100 + i);
  }
  h.responseAuth = 0xA5;
  h.format = bodyFormatFor(Security::Chacha20Poly1305);
  h.command = cmd;
  if (cmd != Command::Mux) h.target = *encodeTargetAddress(target);
  h.paddingLen = padding;
  for (size_t i = 0; i < padding; ++i) h.padding[i] = static_cast<uint8_t>(0xE0 + i);
  return h;
}

std::vector<uint8_t> sealed(const RequestHeader& h, int64_t time = 1700000000) {
  std::array<uint8_t, 12> rnd{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return sealRequestHeader(kCmd, encodeRequestHeader(h), time, rnd);
}

TEST(VmessHeader, RequestRoundTripsThroughTheServerSide) {
  struct Case {
    Command cmd;
    std::string target;
    uint8_t padding;
  } cases[] = {{Command::Tcp, "example.com:443", 0}, {Command::Udp, "[2001:db8::53]:53", 15}, {Command::Mux, "", 7}};
  for (const auto& c : cases) {
    RequestHeader h = sampleHeader(c.cmd, c.target, c.padding);
    auto wire = sealed(h);
    // Auth id, sealed length, nonce, then the command part and its tag.
    size_t plain = 38 + h.target.size * (c.cmd != Command::Mux) + c.padding + 4;
    EXPECT_EQ(wire.size(), 16 + 18 + 8 + plain + 16);
    wire.push_back('X');  // body bytes after the header are not taken
    auto opened = openRequestHeader(kCmd, wire);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->size, wire.size() - 1);
    EXPECT_EQ(opened->time, 1700000000);
    const RequestHeader& g = opened->header;
    EXPECT_EQ(g.bodyIv, h.bodyIv);
    EXPECT_EQ(g.bodyKey, h.bodyKey);
    EXPECT_EQ(g.responseAuth, h.responseAuth);
    EXPECT_EQ(g.format.options, kOptChunkStream | kOptChunkMasking | kOptGlobalPadding);
    EXPECT_EQ(g.format.security, Security::Chacha20Poly1305);
    EXPECT_EQ(g.command, c.cmd);
    EXPECT_EQ(std::vector<uint8_t>(g.target.span().begin(), g.target.span().end()),
              std::vector<uint8_t>(h.target.span().begin(), h.target.span().end()));
    EXPECT_EQ(g.paddingLen, c.padding);
  }
}

TEST(VmessHeader, EveryFlipOrCutOfARequestFails) {
  auto wire = sealed(sampleHeader(Command::Tcp, "10.1.2.3:80", 3));
  for (size_t i = 0; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 0x20;
    EXPECT_FALSE(openRequestHeader(kCmd, bad)) << "flip at " << i;
  }
  for (size_t cut = 0; cut < wire.size(); ++cut)
    EXPECT_FALSE(openRequestHeader(kCmd, std::span(wire).first(cut))) << "cut at " << cut;
}

TEST(VmessHeader, SecuritiesAndTheirBodyOptions) {
  struct Case {
    const char* name;
    Security wire;
    uint8_t options;
  } cases[] = {
      {"aes-128-gcm", Security::Aes128Gcm, 0x0D},
      {"chacha20-poly1305", Security::Chacha20Poly1305, 0x0D},
      {"none", Security::None, 0x05},
      {"zero", Security::None, 0x00},  // none on the wire, without the chunk stream
  };
  for (const auto& c : cases) {
    auto s = parseSecurity(c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(securityName(*s), c.name);
    BodyFormat f = bodyFormatFor(*s);
    EXPECT_EQ(f.security, c.wire) << c.name;
    EXPECT_EQ(f.options, c.options) << c.name;
  }
  auto autoSec = parseSecurity("auto");
  ASSERT_TRUE(autoSec);
  EXPECT_TRUE(*autoSec == Security::Aes128Gcm || *autoSec == Security::Chacha20Poly1305);
  EXPECT_EQ(parseSecurity("aes-256-cfb").error().text(), "vmess: unknown security \"aes-256-cfb\"");
}

// A response header with any plaintext, sealed as a server does.
std::vector<uint8_t> sealResponse(const Key16& key, const Key16& iv, std::vector<uint8_t> plain) {
  std::vector<uint8_t> out(2 + 16 + plain.size() + 16);
  uint8_t len[2] = {static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  Digest n1 = kdf(iv, {kdfLabel("AEAD Resp Header Len IV")});
  Aead(AeadKind::Aes128Gcm, Aead::Seal, kdf16(key, {kdfLabel("AEAD Resp Header Len Key")}))
      .seal(n1.data(), {}, {len, 2}, out.data(), out.data() + 2);
  Digest n2 = kdf(iv, {kdfLabel("AEAD Resp Header IV")});
  Aead(AeadKind::Aes128Gcm, Aead::Seal, kdf16(key, {kdfLabel("AEAD Resp Header Key")}))
      .seal(n2.data(), {}, plain, out.data() + 18, out.data() + 18 + plain.size());
  return out;
}

TEST(VmessHeader, ResponseHeaderInAnyPiecesAndItsFailures) {
  Key16 key = responseKeyOf(sampleHeader(Command::Tcp, "1.2.3.4:5", 0).bodyKey);
  Key16 iv = responseIvOf(sampleHeader(Command::Tcp, "1.2.3.4:5", 0).bodyIv);
  auto good = sealResponseHeader(key, iv, 0x42);
  ASSERT_EQ(good, sealResponse(key, iv, {0x42, 0, 0, 0}));
  for (size_t piece : {size_t{1}, size_t{7}, good.size()}) {
    ResponseHeaderDecoder dec(key, iv, 0x42);
    EXPECT_TRUE(dec.atStart());
    size_t took = 0;
    for (size_t off = 0; off < good.size(); off += piece) {
      auto n = dec.consume(std::span(good).subspan(off, std::min(piece, good.size() - off)));
      ASSERT_TRUE(n) << n.error().text();
      took += *n;
    }
    EXPECT_TRUE(dec.done());
    EXPECT_EQ(took, good.size());
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    std::string err;  // empty: done
  } cases[] = {
      {"dynamic port command skipped", sealResponse(key, iv, {0x42, 0, 1, 3, 7, 7, 7}), ""},
      {"other auth byte", sealResponse(key, iv, {0x43, 0, 0, 0}), "vmess: unexpected response header 67 (want 66)"},
      {"command overruns", sealResponse(key, iv, {0x42, 0, 1, 9, 7}), "vmess: response command overruns its header"},
      {"too short", sealResponse(key, iv, {0x42, 0, 0}), "vmess: response header of 3 bytes"},
      {"too long", sealResponse(key, iv, std::vector<uint8_t>(300, 0x42)), "vmess: response header of 300 bytes"},
      {"length tag",
       [&] {
         auto w = good;
         w[5] ^= 1;
         return w;
       }(),
       "vmess: response header length does not authenticate (wrong server key?)"},
      {"payload",
       [&] {
         auto w = good;
         w[20] ^= 1;
         return w;
       }(),
       "vmess: response header does not authenticate"},
  };
  for (const auto& c : cases) {
    ResponseHeaderDecoder dec(key, iv, 0x42);
    auto n = dec.consume(c.wire);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << c.what << ": " << n.error().text();
      EXPECT_TRUE(dec.done()) << c.what;
      EXPECT_EQ(*n, c.wire.size()) << c.what;
    } else {
      ASSERT_FALSE(n) << c.what;
      EXPECT_EQ(n.error().text(), c.err) << c.what;
      EXPECT_EQ(dec.consume(c.wire).error().text(), c.err) << c.what << " (sticky)";
    }
  }
}

}  // namespace
}  // namespace lumarin::proto::vmess
