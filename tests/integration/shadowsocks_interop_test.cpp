// Our Shadowsocks client against a real ss-server (shadowsocks-libev): TCP
// and UDP for every cipher, with and without a salt prefix, through local
// echo servers; and a recorded server stream, tampered with byte by byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "engines/proto/shadowsocks/packet_listener.h"
#include "engines/proto/shadowsocks/stream_codec.h"
#include "engines/proto/shadowsocks/stream_dialer.h"
#include "integration/ss_server.h"
#include "support/peers.h"
#include "support/recording.h"
#include "support/servers.h"

namespace lumarin::ss {
namespace {

namespace t = lumarin::testing;
using asio::ip::tcp;
using asio::ip::udp;

constexpr const char* kSecret = "interop secret";

Task<Result<StreamConnPtr>> connectTcp(std::string address, Context ctx) { return dialTcp(std::move(ctx), address); }
Task<Result<ConnPtr>> connectUdp(std::string address, Context ctx) { return dialUdp(std::move(ctx), address); }

StreamEndpointPtr tcpEndpoint(const std::string& address) {
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{{ConnType::Direct, address}, [address](Context ctx) { return connectTcp(address, ctx); }});
}
PacketEndpointPtr udpEndpoint(const std::string& address) {
  return std::make_shared<const PacketEndpoint>(
      PacketEndpoint{{ConnType::Direct, address}, [address](Context ctx) { return connectUdp(address, ctx); }});
}

using t::pattern;
using t::readExactly;
using t::readToEof;
using t::SsServer;
using t::TcpEcho;
using t::UdpEcho;
using t::writeAll;

// Sends data through the dialer to the echo and returns what came back.
// ss-server ends the whole connection when either side half-closes, so the
// client closes only after it has read the echo, and then reads the end.
Task<Result<std::vector<uint8_t>>> echoThrough(StreamDialerPtr dialer, std::string target, std::vector<uint8_t> data) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = co_await dialer->dial(Context::background(), target);
  if (!conn) co_return fail(conn.error());
  (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
  auto [werr, got] = co_await (writeAll(conn->get(), data) && readExactly(conn->get(), data.size()));
  if (werr) co_return fail(werr);
  if (!got) co_return fail(got.error());
  if (Error e = co_await (*conn)->closeWrite()) co_return fail(e);
  auto rest = co_await readToEof(conn->get());
  if (!rest) co_return fail(rest.error());
  got->insert(got->end(), rest->begin(), rest->end());
  co_return *got;
}

struct Params {
  const char* method;  // ss-server's name
  const char* cipher;  // ours
  bool prefix;
};

std::string paramName(const ::testing::TestParamInfo<Params>& p) {
  std::string n = p.param.method;
  for (auto& c : n)
    if (c == '-') c = '_';
  return n + (p.param.prefix ? "_prefix" : "");
}

class ShadowsocksInterop : public ::testing::TestWithParam<Params> {
 protected:
  void SetUp() override {
    if (!t::haveProgram("ss-server")) GTEST_SKIP() << "ss-server is not installed";
    server_ = std::make_unique<SsServer>(GetParam().method);
    ASSERT_TRUE(server_->ready()) << server_->log();
    auto key = newShadowsocksKey(GetParam().cipher, kSecret);
    ASSERT_TRUE(key);
    key_ = std::make_unique<Key>(*key);
    // A prefix that makes the connection start like a TLS record.
    if (GetParam().prefix) salts_ = newPrefixSaltGenerator({0x16, 0x03, 0x01, 0x00, 0xE9});
  }

  std::unique_ptr<SsServer> server_;
  std::unique_ptr<Key> key_;
  SaltGeneratorPtr salts_;
};

TEST_P(ShadowsocksInterop, TcpBytesThroughBothWays) {
  TcpEcho echo;
  auto dialer = newShadowsocksStreamDialer(tcpEndpoint(server_->address()), *key_, salts_);
  EXPECT_EQ(dialer->info.firstHop, server_->address());
  for (size_t size : {size_t{1}, kMaxPayloadSize, kMaxPayloadSize + 1, size_t{1} << 20}) {
    auto data = pattern(size, static_cast<uint32_t>(size));
    auto got = blockOn(echoThrough(dialer, echo.address(), data));
    ASSERT_TRUE(got) << size << ": " << got.error().text() << "\n" << server_->log();
    EXPECT_TRUE(*got == data) << "size " << size << ": got " << got->size() << " bytes";
  }
}

TEST_P(ShadowsocksInterop, ServerFirstProtocolGetsTheHeaderAfterTheWait) {
  // The client reads before it writes anything: the request header must go
  // out alone for the target's greeting to arrive.
  TcpEcho greeter("220 ready\r\n");
  auto dialer = newShadowsocksStreamDialer(tcpEndpoint(server_->address()), *key_, salts_);
  auto r = blockOn([](StreamDialerPtr d, std::string target) -> Task<Result<std::string>> {
    auto conn = co_await d->dial(Context::background(), target);
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 10s);
    std::string got;
    std::vector<uint8_t> buf(100);
    while (got.size() < 11) {
      auto n = co_await (*conn)->read(buf);
      if (!n) co_return fail(n.error());
      got.append(buf.begin(), buf.begin() + *n);
    }
    std::string cmd = "QUIT";
    if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()}); !w)
      co_return fail(w.error());
    auto echoed = co_await readExactly(conn->get(), cmd.size());
    if (!echoed) co_return fail(echoed.error());
    co_return got + std::string(echoed->begin(), echoed->end());
  }(dialer, greeter.address()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "220 ready\r\nQUIT");
}

TEST_P(ShadowsocksInterop, UdpPacketsThroughBothWays) {
  UdpEcho echo;
  auto listener = newShadowsocksPacketListener(udpEndpoint(server_->address()), *key_, salts_);
  auto result = blockOn([](PacketListenerPtr l, HostPort target) -> Task<Result<std::string>> {
    auto pc = co_await l->listenPacket(Context::background());
    if (!pc) co_return fail(pc.error());
    std::vector<uint8_t> buf(1 << 16);
    // The largest: 65507 bytes of UDP payload less salt, address and tag.
    size_t largest = 65507 - 32 - 7 - 16;
    for (size_t size : {size_t{1}, kMaxPayloadSize, kMaxPayloadSize + 1, largest}) {
      auto data = pattern(size, static_cast<uint32_t>(size));
      auto w = co_await (*pc)->writeTo(data, target);
      if (!w) co_return fail(errorf("write %d: %w", size, w.error()));
      (*pc)->setReadDeadline(Runtime::get().clock().now() + 5s);
      auto r = co_await (*pc)->readFrom(buf);
      if (!r) co_return fail(errorf("read %d: %w", size, r.error()));
      if (r->second != target) co_return fail(errorf("reply from %s", r->second.str()));
      if (!std::equal(data.begin(), data.end(), buf.begin(), buf.begin() + r->first) || r->first != size)
        co_return fail(errorf("payload of %d bytes came back as %d different bytes", size, r->first));
    }
    std::vector<uint8_t> huge(1 << 20);
    auto w = co_await (*pc)->writeTo(huge, target);
    if (w) co_return fail(Error::make("a 1 MiB datagram was accepted"));
    co_return w.error().text();
  }(listener, echo.address()));
  ASSERT_TRUE(result) << result.error().text() << "\n" << server_->log();
  EXPECT_EQ(*result, "payload of 1048576 bytes does not fit in a packet");
}

TEST_P(ShadowsocksInterop, UdpPacketDialerIsBoundToItsPeer) {
  UdpEcho echo;
  auto dialer = newShadowsocksPacketDialer(udpEndpoint(server_->address()), *key_, salts_);
  auto r = blockOn([](PacketDialerPtr d, std::string target) -> Task<Result<std::string>> {
    auto c = co_await d->dial(Context::background(), target);
    if (!c) co_return fail(c.error());
    std::string msg = "bound hello";
    if (auto w = co_await (*c)->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}); !w)
      co_return fail(w.error());
    (*c)->setReadDeadline(Runtime::get().clock().now() + 5s);
    std::vector<uint8_t> buf(100);
    auto n = co_await (*c)->read(buf);
    if (!n) co_return fail(n.error());
    co_return std::string(buf.begin(), buf.begin() + *n);
  }(dialer, echo.address().str()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "bound hello");
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, ShadowsocksInterop,
    ::testing::Values(Params{"aes-128-gcm", "AES-128-GCM", false}, Params{"aes-128-gcm", "AEAD_AES_128_GCM", true},
                      Params{"aes-192-gcm", "AES-192-GCM", false}, Params{"aes-192-gcm", "AEAD_AES_192_GCM", true},
                      Params{"aes-256-gcm", "AES-256-GCM", false}, Params{"aes-256-gcm", "AEAD_AES_256_GCM", true},
                      Params{"chacha20-ietf-poly1305", "CHACHA20-IETF-POLY1305", false},
                      Params{"chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305", true}),
    paramName);

// Three request/response rounds, so that the reply spans several chunks.
Task<Result<std::vector<uint8_t>>> threeRounds(StreamDialerPtr dialer, std::string target) {
  auto conn = co_await dialer->dial(Context::background(), target);
  if (!conn) co_return fail(conn.error());
  (*conn)->setDeadline(Runtime::get().clock().now() + 10s);
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(1000);
  for (int round = 0; round < 3; ++round) {
    auto msg = pattern(40 + round * 30, round);
    if (auto w = co_await (*conn)->write(msg); !w) co_return fail(w.error());
    size_t got = 0;
    while (got < msg.size()) {
      auto n = co_await (*conn)->read(buf);
      if (!n) co_return fail(n.error());
      all.insert(all.end(), buf.begin(), buf.begin() + *n);
      got += *n;
    }
  }
  co_await (*conn)->closeWrite();
  auto rest = co_await readToEof(conn->get());
  if (!rest) co_return fail(rest.error());
  co_return all;
}

struct Decoded {
  std::vector<uint8_t> plain;
  Error err;
};

Decoded decodeAll(const Key& key, std::span<const uint8_t> wire) {
  StreamDecoder dec(key);
  Decoded d;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = dec.read(buf);
    if (r.err) {
      d.err = r.err;
      return d;
    }
    if (r.n > 0) {
      d.plain.insert(d.plain.end(), buf.begin(), buf.begin() + r.n);
      continue;
    }
    if (wire.empty()) {
      d.err = dec.finish();
      return d;
    }
    wire = wire.subspan(dec.feed(wire));
  }
}

bool isPrefix(const std::vector<uint8_t>& p, const std::vector<uint8_t>& of) {
  return p.size() <= of.size() && std::equal(p.begin(), p.end(), of.begin());
}

TEST(ShadowsocksTamper, RecordedServerStreamFailsOnEveryFlipAndCut) {
  if (!t::haveProgram("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  SsServer server("chacha20-ietf-poly1305");
  ASSERT_TRUE(server.ready()) << server.log();
  TcpEcho echo;
  Key key = *newShadowsocksKey("chacha20-ietf-poly1305", kSecret);
  auto rec = std::make_shared<std::vector<uint8_t>>();
  auto endpoint = t::recordingEndpoint(server.address(), rec);
  auto plain = blockOn(threeRounds(newShadowsocksStreamDialer(endpoint, key), echo.address()));
  ASSERT_TRUE(plain) << plain.error().text();
  const std::vector<uint8_t> wire = *rec;

  Decoded whole = decodeAll(key, wire);
  ASSERT_FALSE(whole.err) << whole.err.text();
  ASSERT_TRUE(whole.plain == *plain);
  // Every chunk costs a length block and a tag around its payload.
  size_t overhead = wire.size() - key.saltSize() - plain->size();
  ASSERT_EQ(overhead % (kLengthBlockSize + kTagSize), 0u);
  size_t chunks = overhead / (kLengthBlockSize + kTagSize);
  ASSERT_GE(chunks, 3u);

  for (size_t i = 0; i < wire.size(); ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      auto bad = wire;
      bad[i] ^= mask;
      Decoded d = decodeAll(key, bad);
      ASSERT_TRUE(d.err) << "flip at " << i;
      ASSERT_TRUE(isPrefix(d.plain, *plain) && d.plain.size() < plain->size()) << "flip at " << i;
    }
  }
  size_t cleanCuts = 0;
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    Decoded d = decodeAll(key, std::span<const uint8_t>(wire).first(cut));
    ASSERT_TRUE(isPrefix(d.plain, *plain)) << "cut at " << cut;
    if (!d.err)
      ++cleanCuts;
    else
      EXPECT_EQ(d.err.text(), "truncated shadowsocks stream: unexpected EOF") << "cut at " << cut;
  }
  // Clean ends: nothing, the salt alone, and after each chunk.
  EXPECT_EQ(cleanCuts, chunks + 2);
}

}  // namespace
}  // namespace lumarin::ss
