// Tamper tables over streams recorded from a real v2ray: every byte of a
// server's VMess stream flipped, and the stream cut at every offset, must
// end in an error with only a prefix of the plaintext delivered (bytes of a
// chunk's padding, which no tag covers, excepted); the same for the VLESS
// response header and for Mux.Cool frames, which carry no tag of their own:
// there a damaged stream must end, cleanly or with an error, never hang or
// grow.
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/mux/frame_codec.h"
#include "engines/proto/mux/mux_client.h"
#include "engines/proto/vless/vless_codec.h"
#include "engines/proto/vless/vless_dialer.h"
#include "engines/proto/vmess/body_codec.h"
#include "engines/proto/vmess/vmess_dialer.h"
#include "integration/v2ray_server.h"
#include "support/peers.h"
#include "support/recording.h"
#include "support/servers.h"

namespace lumarin::proto {
namespace {

namespace t = lumarin::testing;
using t::pattern;
using t::recordingEndpoint;

constexpr const char* kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A target that answers each of three requests in two writes, then closes:
// the server then ends its stream properly.
class ThreeRounds {
 public:
  ThreeRounds() { tasks_.spawn(serve(this), "three rounds"); }
  ~ThreeRounds() { blockOn(tasks_.shutdown()); }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  static std::vector<uint8_t> answer(int round) { return pattern(300 + 500 * round, 40 + round); }

 private:
  static Task<void> serve(ThreeRounds* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto c = makeTcpConn(std::move(sock));
      std::vector<uint8_t> buf(100);
      for (int round = 0; round < 3; ++round) {
        if (!co_await c->read(buf)) break;
        auto a = answer(round);
        size_t half = a.size() / 2;
        co_await c->write(std::span(a).first(half));
        co_await c->write(std::span(a).subspan(half));
      }
    }
  }
  asio::ip::tcp::acceptor acceptor_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  TaskGroup tasks_{"three rounds"};
};

// Plays three rounds through the dialer; returns what came back.
Task<Result<std::vector<uint8_t>>> playRounds(StreamDialerPtr d, std::string target) {
  auto conn = co_await d->dial(Context::background(), target);
  if (!conn) co_return fail(conn.error());
  (*conn)->setDeadline(Runtime::get().clock().now() + 10s);
  std::vector<uint8_t> all, buf(4096);
  for (int round = 0; round < 3; ++round) {
    std::string q = "question " + std::to_string(round);
    if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(q.data()), q.size()}); !w)
      co_return fail(w.error());
    size_t want = all.size() + ThreeRounds::answer(round).size();
    while (all.size() < want) {
      auto n = co_await (*conn)->read(buf);
      if (!n) co_return fail(n.error());
      all.insert(all.end(), buf.begin(), buf.begin() + *n);
    }
  }
  auto rest = co_await t::readToEof(conn->get());
  if (!rest) co_return fail(rest.error());
  co_return all;
}

std::vector<uint8_t> allAnswers() {
  std::vector<uint8_t> out;
  for (int r = 0; r < 3; ++r) {
    auto a = ThreeRounds::answer(r);
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

bool isPrefix(const std::vector<uint8_t>& p, const std::vector<uint8_t>& of) {
  return p.size() <= of.size() && std::equal(p.begin(), p.end(), of.begin());
}

struct VmessKeys {
  vmess::Key16 key, iv;
  uint8_t auth = 0;
};

struct Decoded {
  std::vector<uint8_t> plain;
  Error err;
};

// The client's view of a recorded server stream.
Decoded decodeVmess(const VmessKeys& k, vmess::Security s, std::span<const uint8_t> wire) {
  using namespace vmess;
  Decoded d;
  Key16 rk = responseKeyOf(k.key), riv = responseIvOf(k.iv);
  ResponseHeaderDecoder hdr(rk, riv, k.auth);
  auto used = hdr.consume(wire);
  if (!used) {
    d.err = used.error();
    return d;
  }
  if (!hdr.done()) {
    d.err = Error::make("cut in the response header");
    return d;
  }
  wire = wire.subspan(*used);
  BodyDecoder dec(bodyFormatFor(s), rk, riv);
  std::vector<uint8_t> buf(5000);
  for (;;) {
    auto r = dec.read(buf);
    if (r.err) {
      d.err = r.err;
      return d;
    }
    if (r.end) return d;
    if (r.n > 0) {
      d.plain.insert(d.plain.end(), buf.begin(), buf.begin() + r.n);
      continue;
    }
    if (wire.empty()) {
      d.err = dec.finish();
      if (!d.err) d.err = Error::make("ended without the end chunk");
      return d;
    }
    wire = wire.subspan(dec.feed(wire));
  }
}

// Offsets of padding bytes in a recorded stream: no tag covers them.
std::vector<bool> paddingBytes(const VmessKeys& k, vmess::Security s, std::span<const uint8_t> wire,
                               size_t headerSize) {
  using namespace vmess;
  std::vector<bool> pad(wire.size(), false);
  BodyFormat f = bodyFormatFor(s);
  if (!f.padded()) return pad;
  ShakeStream mask(responseIvOf(k.iv));
  size_t at = headerSize;
  while (at + 2 <= wire.size()) {
    size_t padLen = mask.next() % 64;
    size_t size = ((wire[at] << 8) | wire[at + 1]) ^ mask.next();
    for (size_t i = at + 2 + size - padLen; i < at + 2 + size && i < wire.size(); ++i) pad[i] = true;
    at += 2 + size;
  }
  return pad;
}

class V2rayTamper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::haveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
    server_ = std::make_unique<t::V2rayServer>(std::vector<t::V2rayServer::Inbound>{
        {"vless", format(R"({"clients":[{"id":%q}],"decryption":"none"})", kId)},
        {"vmess", format(R"({"clients":[{"id":%q,"alterId":0}]})", kId)},
    });
    ASSERT_TRUE(server_->ready()) << server_->log();
  }
  std::unique_ptr<t::V2rayServer> server_;
  ThreeRounds target_;
};

TEST_F(V2rayTamper, VmessStreamFailsOnEveryFlipAndCut) {
  for (vmess::Security s : {vmess::Security::Aes128Gcm, vmess::Security::Chacha20Poly1305}) {
    auto rec = std::make_shared<std::vector<uint8_t>>();
    auto handedOut = std::make_shared<std::vector<uint8_t>>();
    // A seed of its own per run: the server refuses a repeated auth id.
    auto rng = std::make_shared<std::mt19937>(11 + static_cast<unsigned>(s));
    VmessOptions o{*parseUuid(kId), s, {}, [handedOut, rng](std::span<uint8_t> out) {
                     for (auto& b : out) b = static_cast<uint8_t>((*rng)());
                     handedOut->insert(handedOut->end(), out.begin(), out.end());
                   }};
    auto plain =
        blockOn(playRounds(newVmessStreamDialer(recordingEndpoint(server_->address(1), rec), o), target_.address()));
    ASSERT_TRUE(plain) << plain.error().text() << "\n" << server_->log();
    ASSERT_TRUE(*plain == allAnswers());
    // The first random bytes of a dial are the body IV, key and response auth.
    VmessKeys k;
    std::copy_n(handedOut->begin(), 16, k.iv.begin());
    std::copy_n(handedOut->begin() + 16, 16, k.key.begin());
    k.auth = (*handedOut)[32];
    const std::vector<uint8_t> wire = *rec;
    Decoded whole = decodeVmess(k, s, wire);
    ASSERT_FALSE(whole.err) << whole.err.text();
    ASSERT_TRUE(whole.plain == *plain);

    auto pad = paddingBytes(k, s, wire, 2 + 16 + 4 + 16);
    size_t padFlips = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
      for (uint8_t m : {uint8_t{0x01}, uint8_t{0x80}}) {
        auto bad = wire;
        bad[i] ^= m;
        Decoded d = decodeVmess(k, s, bad);
        if (pad[i]) {
          ++padFlips;
          EXPECT_FALSE(d.err) << "padding flip at " << i;
          continue;
        }
        // An error, after a prefix (all of it when the flip is in the end chunk).
        ASSERT_TRUE(d.err) << vmess::securityName(s) << " flip at " << i;
        ASSERT_TRUE(isPrefix(d.plain, *plain)) << "flip at " << i;
      }
    }
    for (size_t cut = 0; cut < wire.size(); ++cut) {
      Decoded d = decodeVmess(k, s, std::span(wire).first(cut));
      ASSERT_TRUE(d.err) << "cut at " << cut;
      ASSERT_TRUE(isPrefix(d.plain, *plain)) << "cut at " << cut;
    }
    EXPECT_LT(padFlips, wire.size());
  }
}

TEST_F(V2rayTamper, VlessResponseHeaderFlipsAndCuts) {
  auto rec = std::make_shared<std::vector<uint8_t>>();
  auto plain = blockOn(playRounds(
      newVlessStreamDialer(recordingEndpoint(server_->address(0), rec), {*parseUuid(kId), {}}), target_.address()));
  ASSERT_TRUE(plain) << plain.error().text();
  const std::vector<uint8_t> wire = *rec;
  ASSERT_EQ(wire.size(), 2 + plain->size());
  ASSERT_EQ(wire[0], 0);  // version
  ASSERT_EQ(wire[1], 0);  // no addons
  for (uint8_t v = 1; v != 0; ++v) {
    VlessResponseDecoder dec;
    std::vector<uint8_t> bad = wire;
    bad[0] = v;
    EXPECT_FALSE(dec.consume(bad)) << static_cast<int>(v);
  }
  // A damaged addons length swallows that many bytes as addons: VLESS
  // carries no check of its own (its carrier's TLS does); the rest passes.
  for (uint8_t n : {uint8_t{1}, uint8_t{200}}) {
    VlessResponseDecoder dec;
    std::vector<uint8_t> bad = wire;
    bad[1] = n;
    auto used = dec.consume(bad);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, 2u + n);
  }
  for (size_t cut : {size_t{0}, size_t{1}}) {
    VlessResponseDecoder dec;
    ASSERT_TRUE(dec.consume(std::span(wire).first(cut)));
    EXPECT_FALSE(dec.done());
    EXPECT_EQ(dec.atStart(), cut == 0);
  }
}

TEST_F(V2rayTamper, MuxFramesEndOnEveryFlipAndCut) {
  auto rec = std::make_shared<std::vector<uint8_t>>();
  auto client = std::make_shared<MuxClient>(
      newVlessMuxEndpoint(recordingEndpoint(server_->address(0), rec), {*parseUuid(kId), {}}), MuxOptions{});
  auto dialer = newMuxStreamDialer(client);
  auto a = blockOn(playRounds(dialer, target_.address()));
  auto b = blockOn(playRounds(dialer, target_.address()));
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  blockOn([](MuxClientPtr c) -> Task<void> { co_await c->shutdown(); }(client));
  // The VLESS response header, then frames of both sessions.
  const std::vector<uint8_t> wire(rec->begin() + 2, rec->end());
  auto decodeAll = [](std::span<const uint8_t> w) {
    mux::FrameDecoder dec;
    size_t frames = 0, bytes = 0;
    for (int steps = 0; steps < 100000; ++steps) {
      auto f = dec.next();
      if (!f) return std::make_tuple(frames, bytes, f.error(), true);
      if (*f) {
        ++frames;
        bytes += (*f)->data.size();
        continue;
      }
      if (w.empty()) return std::make_tuple(frames, bytes, Error(), dec.atBoundary());
      size_t took = dec.feed(w.first(std::min<size_t>(w.size(), 1000)));
      if (took == 0) break;
      w = w.subspan(took);
    }
    return std::make_tuple(frames, bytes, Error::make("decoder did not finish"), false);
  };
  auto [frames, bytes, err, clean] = decodeAll(wire);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(clean);
  ASSERT_EQ(bytes, 2 * allAnswers().size());
  for (size_t i = 0; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 0x41;
    auto [f2, b2, e2, c2] = decodeAll(bad);
    ASSERT_NE(e2.text(), "decoder did not finish") << "flip at " << i;
    ASSERT_LE(b2, wire.size()) << "flip at " << i;
  }
  size_t cleanCuts = 0;
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    auto [f2, b2, e2, c2] = decodeAll(std::span(wire).first(cut));
    ASSERT_FALSE(e2) << "cut at " << cut << ": " << e2.text();
    cleanCuts += c2;
  }
  EXPECT_EQ(cleanCuts, frames + 1);  // between frames and at the start
}

}  // namespace
}  // namespace lumarin::proto
