// Tamper tables over recorded real server streams: the bytes v2ray,
// microsocks and tinyproxy sent in a real exchange are replayed to our
// decoders with each byte flipped and cut at each offset. Nothing crashes,
// a cut stream never completes, and nothing comes out that the stream did
// not carry.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "engines/proto/common/http_head.h"
#include "engines/proto/h2/h2_carrier.h"
#include "engines/proto/h2/h2_stream.h"
#include "engines/proto/httpconnect/http_connect_dialer.h"
#include "engines/proto/socks5/socks5_codec.h"
#include "engines/proto/socks5/socks5_dialer.h"
#include "engines/proto/trojan/trojan_codec.h"
#include "engines/proto/trojan/trojan_dialer.h"
#include "engines/proto/websocket/frame_codec.h"
#include "integration/proxy_suite.h"
#include "support/recording.h"

namespace lumarin::proto {
namespace {

using namespace interop;
using t::pattern;
using lumarin::testing::recordingEndpoint;

using Bytes = std::vector<uint8_t>;

// Three request/answer rounds through the echo, so the server's stream
// holds several frames or records. Returns what came back.
Task<Result<Bytes>> threeRounds(StreamDialerPtr dialer, std::string target) {
  auto conn = co_await dialer->dial(Context::background(), target);
  if (!conn) co_return fail(conn.error());
  (*conn)->setDeadline(Runtime::get().clock().now() + 10s);
  Bytes all;
  for (int round = 0; round < 3; ++round) {
    auto msg = pattern(40 + round * 3000, static_cast<uint32_t>(round));
    if (Error e = co_await t::writeAll(conn->get(), msg)) co_return fail(e);
    auto got = co_await t::readExactly(conn->get(), msg.size());
    if (!got) co_return fail(got.error());
    all.insert(all.end(), got->begin(), got->end());
  }
  co_return all;
}

bool isPrefix(const Bytes& p, const Bytes& of) {
  return p.size() <= of.size() && std::equal(p.begin(), p.end(), of.begin());
}

class ProxyTamper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
    ASSERT_TRUE(Servers::get().v2ray) << "v2ray is not installed (scripts/setup installs it)";
    ASSERT_TRUE(Servers::get().v2ray->ready()) << Servers::get().v2ray->log();
  }
  TrojanOptions trojan() {
    TrojanOptions o;
    o.password = kPassword;
    return o;
  }
};

// The payload of every data frame, and how the stream ended.
struct WsDecoded {
  Bytes data;
  bool failed = false, complete = false;
};
WsDecoded decodeFrames(Bytes wire) {
  WsDecoded d;
  ws::FrameDecoder dec(ws::Role::Client);
  std::span<uint8_t> in(wire);
  for (;;) {
    auto ev = dec.next(in);
    if (ev.kind == ws::FrameDecoder::Kind::Data) d.data.insert(d.data.end(), ev.data.begin(), ev.data.end());
    in = in.subspan(ev.consumed);
    if (ev.kind == ws::FrameDecoder::Kind::Error) {
      d.failed = true;
      return d;
    }
    if (ev.kind == ws::FrameDecoder::Kind::NeedMore) {
      d.complete = !dec.inMessage() && in.empty();
      return d;
    }
  }
}

TEST_F(ProxyTamper, WebSocketFramesFromV2ray) {
  auto rec = std::make_shared<Bytes>();
  auto dialer = newTrojanStreamDialer(
      wsOver(recordingEndpoint(newTcpCarrier(loopback(Servers::get().p("trojan ws"))), rec), "/ws"), trojan());
  t::TcpEcho echo;
  auto plain = blockOn(threeRounds(dialer, echo.address()));
  ASSERT_TRUE(plain) << plain.error().text();
  // The frames follow the handshake's answer.
  std::string text(rec->begin(), rec->end());
  size_t head = text.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  const Bytes frames(rec->begin() + static_cast<std::ptrdiff_t>(head + 4), rec->end());
  auto whole = decodeFrames(frames);
  ASSERT_FALSE(whole.failed);
  ASSERT_TRUE(whole.complete);
  ASSERT_TRUE(whole.data == *plain);

  // WebSocket has no integrity check: a flipped payload byte passes as
  // data. What must hold: no crash, never more bytes than were framed.
  size_t failures = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      auto bad = frames;
      bad[i] ^= mask;
      auto d = decodeFrames(bad);
      failures += d.failed;
      ASSERT_LE(d.data.size(), frames.size()) << i;
    }
  }
  EXPECT_GT(failures, 0u);
  // A cut stream yields a prefix and is never complete, except between frames.
  for (size_t cut = 0; cut < frames.size(); ++cut) {
    auto d = decodeFrames(Bytes(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_FALSE(d.failed) << cut;
    ASSERT_TRUE(isPrefix(d.data, *plain)) << cut;
    if (d.complete) {
      ASSERT_LT(d.data.size(), plain->size()) << cut;
    }
  }
}

// Replays a server's HTTP/2 bytes to a fresh stream core: the body it gives
// out and how it ends.
struct H2Decoded {
  Bytes body;
  Error err;
};
H2Decoded decodeH2(const Bytes& wire) {
  h2::H2Stream s({"PUT", "localhost", "/h2", {}});
  uint8_t one = 'x';
  s.queueData({&one, 1});
  Bytes out;
  s.takeOutput(out);
  H2Decoded d;
  Bytes buf(1 << 16);
  for (size_t off = 0; off < wire.size(); off += 1000) {
    s.input(std::span<const uint8_t>(wire).subspan(off, std::min<size_t>(1000, wire.size() - off)));
    while (size_t n = s.readData(buf)) d.body.insert(d.body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  s.inputEnded(eofError());
  d.err = s.error();
  return d;
}

TEST_F(ProxyTamper, Http2FramesFromV2ray) {
  auto rec = std::make_shared<Bytes>();
  H2Options h;
  h.hosts = {"localhost"};
  h.path = "/h2";
  auto h2 =
      newH2Carrier(recordingEndpoint(tlsOver(newTcpCarrier(loopback(Servers::get().p("trojan h2"))), {"h2"}), rec), h);
  ASSERT_TRUE(h2);
  t::TcpEcho echo;
  auto plain = blockOn(threeRounds(newTrojanStreamDialer(*h2, trojan()), echo.address()));
  ASSERT_TRUE(plain) << plain.error().text();
  const Bytes wire = *rec;
  auto whole = decodeH2(wire);
  ASSERT_TRUE(whole.body == *plain) << whole.body.size() << " " << whole.err.text();

  for (size_t i = 0; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 0x40;
    auto d = decodeH2(bad);
    ASSERT_LE(d.body.size(), wire.size()) << i;
  }
  // A cut stream never ends cleanly and gives a prefix of the body.
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    auto d = decodeH2(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_TRUE(isPrefix(d.body, *plain)) << cut;
    ASSERT_TRUE(d.err) << cut;
  }
}

TEST_F(ProxyTamper, TrojanPacketsFromV2ray) {
  auto rec = std::make_shared<Bytes>();
  auto listener = newTrojanPacketListener(
      recordingEndpoint(tlsOver(newTcpCarrier(loopback(Servers::get().p("trojan tls"))), {"http/1.1"}), rec), trojan());
  t::UdpEcho echo;
  auto sent = blockOn([](PacketListenerPtr l, HostPort target) -> Task<Result<std::vector<Bytes>>> {
    auto pc = co_await l->listenPacket(Context::background());
    if (!pc) co_return fail(pc.error());
    std::vector<Bytes> all;
    Bytes buf(4096);
    for (size_t size : {size_t{5}, size_t{600}, size_t{1500}}) {
      auto msg = pattern(size, static_cast<uint32_t>(size));
      if (auto w = co_await (*pc)->writeTo(msg, target); !w) co_return fail(w.error());
      (*pc)->setReadDeadline(Runtime::get().clock().now() + 5s);
      auto r = co_await (*pc)->readFrom(buf);
      if (!r) co_return fail(r.error());
      all.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
    }
    co_return all;
  }(listener, echo.address()));
  ASSERT_TRUE(sent) << sent.error().text();
  const Bytes wire = *rec;
  auto decode = [](const Bytes& w) {
    trojan::PacketDecoder dec;
    dec.feed(w);
    std::vector<Bytes> got;
    trojan::PacketDecoder::Packet p;
    trojan::PacketDecoder::State st;
    while ((st = dec.next(p)) == trojan::PacketDecoder::State::Packet) got.emplace_back(p.payload.begin(), p.payload.end());
    return std::make_pair(got, st);
  };
  ASSERT_EQ(decode(wire).first, *sent);
  for (size_t i = 0; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 0x01;
    auto [got, st] = decode(bad);
    size_t total = 0;
    for (auto& g : got) total += g.size();
    ASSERT_LE(total, wire.size()) << i;
  }
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    auto [got, st] = decode(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_NE(st, trojan::PacketDecoder::State::Failed) << cut;
    ASSERT_LT(got.size(), sent->size()) << cut;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), sent->begin())) << cut;
  }
}

TEST_F(ProxyTamper, Socks5RepliesFromMicrosocks) {
  ASSERT_TRUE(Servers::get().microsocks && Servers::get().microsocks->ready());
  auto rec = std::make_shared<Bytes>();
  Socks5Options o;
  o.username = kUser;
  o.password = kPassword;
  auto dialer =
      newSocks5StreamDialer(recordingEndpoint(newTcpCarrier(loopback(Servers::get().p("microsocks"))), rec), o);
  t::TcpEcho echo;
  auto plain = blockOn(threeRounds(dialer, echo.address()));
  ASSERT_TRUE(plain) << plain.error().text();
  // Method choice (2), the credentials' verdict (2), the reply (10 for IPv4).
  const Bytes reply(rec->begin(), rec->begin() + 14);
  HostPort target{"127.0.0.1", echo.port()};
  auto play = [&](const Bytes& server) {
    socks5::ClientHandshake hs(kUser, kPassword, socks5::kCmdConnect, target);
    auto s = hs.start();
    Bytes in = server;
    while (s.kind != socks5::ClientHandshake::Step::Done && s.kind != socks5::ClientHandshake::Step::Failed) {
      size_t used = 0;
      s = hs.input(in, used);
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
      if (s.kind == socks5::ClientHandshake::Step::NeedMore) break;
    }
    return s;
  };
  ASSERT_EQ(play(reply).kind, socks5::ClientHandshake::Step::Done);
  size_t failed = 0;
  for (size_t i = 0; i < reply.size(); ++i) {
    auto bad = reply;
    bad[i] ^= 0x01;
    auto s = play(bad);
    failed += s.kind == socks5::ClientHandshake::Step::Failed;
    if (s.kind == socks5::ClientHandshake::Step::Failed) {
      ASSERT_TRUE(s.err) << i;
    }
  }
  // Every flip is refused but those in the bound address and port and in
  // the reserved byte, which is read leniently.
  EXPECT_EQ(failed, 14u - 6u - 1u);
  for (size_t cut = 0; cut < reply.size(); ++cut)
    ASSERT_EQ(play(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut))).kind,
              socks5::ClientHandshake::Step::NeedMore)
        << cut;
}

TEST_F(ProxyTamper, HttpConnectAnswerFromTinyproxy) {
  ASSERT_TRUE(Servers::get().tinyproxy && Servers::get().tinyproxy->ready()) << Servers::get().tinyproxy->log();
  auto rec = std::make_shared<Bytes>();
  HttpConnectOptions o;
  o.username = kUser;
  o.password = kPassword;
  auto dialer =
      newHttpConnectStreamDialer(recordingEndpoint(newTcpCarrier(loopback(Servers::get().p("tinyproxy"))), rec), o);
  t::TcpEcho echo;
  auto plain = blockOn(threeRounds(dialer, echo.address()));
  ASSERT_TRUE(plain) << plain.error().text();
  std::string text(rec->begin(), rec->end());
  size_t end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const Bytes head(rec->begin(), rec->begin() + static_cast<std::ptrdiff_t>(end + 4));
  auto parse = [](const Bytes& b) {
    ResponseHeadReader r;
    auto st = r.feed(b);
    return std::make_pair(st, st == ResponseHeadReader::State::Done ? r.head().status : 0);
  };
  ASSERT_EQ(parse(head), std::make_pair(ResponseHeadReader::State::Done, 200));
  for (size_t i = 0; i < head.size(); ++i) {
    auto bad = head;
    bad[i] ^= 0x20;
    auto [st, status] = parse(bad);
    // A flip either breaks the head, or leaves a head whose status we read
    // as written (a changed digit is another status, never a crash).
    if (st == ResponseHeadReader::State::Done) {
      ASSERT_TRUE(status >= 100 && status <= 999) << i;
    }
  }
  for (size_t cut = 0; cut < head.size(); ++cut)
    ASSERT_EQ(parse(Bytes(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(cut))).first,
              ResponseHeadReader::State::NeedMore)
        << cut;
}

}  // namespace
}  // namespace lumarin::proto
