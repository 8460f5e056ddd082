/*
 * Tests the Shadowsocks dialer over a scripted stream endpoint whose recorded writes, connects and
 * closes the test inspects, and which can play back a server stream. A ManualClock set on the
 * Runtime drives the client-data wait. serverView decodes recorded bytes with the same key to show
 * what the server would read. Cases cover salt, header and data leaving in one write, the header
 * going alone after the wait, on an empty write or before closeWrite, batching of large writes,
 * server streams read in small pieces, bad server streams closing the connection, and bad targets
 * or salts failing before any connect.
 */
#include "engines/proto/shadowsocks/stream_dialer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/proto/shadowsocks/socks_address.h"
#include "engines/proto/shadowsocks/stream_codec.h"
#include "engines/proto/shadowsocks/test_conns.h"

namespace lumarin::ss {
namespace {

using testing::bytes;
using testing::destroyOnLoop;
using testing::ScriptedState;
using testing::scriptedStreamEndpoint;

// Dialer, serverView and serverStream all build this same key, so each side can decode the other.
// AES-128-GCM's 16-byte salt is what the size checks below count.
Key testKey() { return *newShadowsocksKey("AES-128-GCM", "dialer"); }

// What the server would read from the client's bytes.
std::string serverView(std::span<const uint8_t> wire) {
  // Reads first and feeds only when nothing is ready; it stops at the first decode error or when
  // the input runs out, returning the plaintext so far.
  StreamDecoder dec(testKey());
  std::string out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto r = dec.read(buf);
    if (r.err) break;
    if (r.n > 0) {
      out.append(reinterpret_cast<char*>(buf.data()), r.n);
    } else {
      if (wire.empty()) break;
      // feed may take only part of the input, so the rest is offered again next round.
      wire = wire.subspan(dec.feed(wire));
    }
  }
  return out;
}

std::string headerOf(const std::string& target) {
  auto h = encodeSocksAddress(target);
  // The encoded SOCKS address as a string, the prefix every server view must start with.
  return std::string(reinterpret_cast<const char*>(h->span().data()), h->size);
}

// A server stream carrying `plain`.
std::vector<uint8_t> serverStream(const std::string& plain) {
  Key key = testKey();
  // The salt is fixed because only decryptability matters for a server stream here.
  StreamEncoder enc(key, std::vector<uint8_t>(key.saltSize(), 0x33));
  std::vector<uint8_t> wire(enc.sealedSize(plain.size()));
  enc.seal(bytes(plain), wire);
  return wire;
}

class ShadowsocksDialer : public ::testing::Test {
 protected:
  // With the manual clock in place, the client-data timer fires only when advance() moves time.
  ShadowsocksDialer() { Runtime::get().setClock(clock_); }

  StreamConnPtr dial(const std::string& target, SaltGeneratorPtr salts = nullptr) {
    auto dialer = newShadowsocksStreamDialer(scriptedStreamEndpoint(state_), testKey(), std::move(salts));
    auto conn = blockOn(dialer->dial(Context::background(), target));
    EXPECT_TRUE(conn) << conn.error().text();
    return conn ? std::move(*conn) : nullptr;
  }
  // A second drain runs work that the first pass queued, such as the header flush spawned by the
  // timer callback.
  void advance(Duration d) {
    clock_->advance(d);
    drainLoop();
    drainLoop();
  }
  // Reads until an error; returns the bytes and the error.
  std::pair<std::string, Error> readAll(StreamConn& c) {
    std::string got;
    std::vector<uint8_t> buf(3000);
    for (;;) {
      auto r = blockOn(c.read(buf));
      if (!r) return {got, r.error()};
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedState> state_ = std::make_shared<ScriptedState>();
};

TEST_F(ShadowsocksDialer, IsTunneledThroughTheEndpointsFirstHop) {
  auto dialer = newShadowsocksStreamDialer(scriptedStreamEndpoint(state_), testKey());
  EXPECT_EQ(dialer->info.connType, ConnType::Tunneled);
  EXPECT_EQ(dialer->info.firstHop, "server.test:8388");
}

TEST_F(ShadowsocksDialer, FirstWriteCarriesSaltHeaderAndDataInOneWrite) {
  auto conn = dial("example.com:80");
  // Dialing sends nothing: the header waits for data or the 10 ms wait.
  EXPECT_TRUE(state_->writes.empty());
  ASSERT_TRUE(blockOn(conn->write(bytes("hello"))));
  ASSERT_EQ(state_->writes.size(), 1u);
  std::string header = headerOf("example.com:80");
  // One chunk: salt, length block, header and data, tag.
  EXPECT_EQ(state_->writes[0].size(), 16 + 18 + header.size() + 5 + 16);
  EXPECT_EQ(serverView(state_->writes[0]), header + "hello");
  // The first write already cancelled the wait timer, so advancing past it sends nothing more.
  advance(50ms);  // the wait has no more to send
  EXPECT_EQ(state_->writes.size(), 1u);
  destroyOnLoop(conn);
}

TEST_F(ShadowsocksDialer, HeaderGoesAloneAfterTheClientDataWait) {
  auto conn = dial("10.1.2.3:25");
  // At 9 ms the 10 ms wait has not run out; one more millisecond makes the header go alone.
  advance(9ms);
  EXPECT_TRUE(state_->writes.empty());
  advance(1ms);
  ASSERT_EQ(state_->writes.size(), 1u);
  EXPECT_EQ(serverView(state_->writes[0]), headerOf("10.1.2.3:25"));
  ASSERT_TRUE(blockOn(conn->write(bytes("EHLO"))));
  ASSERT_EQ(state_->writes.size(), 2u);
  // The second write has no salt and no header: 18 + 4 + 16 = 38 bytes.
  EXPECT_EQ(state_->writes[1].size(), 18 + 4 + 16u);
  EXPECT_EQ(serverView(state_->allWritten()), headerOf("10.1.2.3:25") + "EHLO");
  destroyOnLoop(conn);
}

TEST_F(ShadowsocksDialer, HeldHeaderWaitsForTheFirstWriteAndAnEmptyWriteSendsIt) {
  StreamDialerOptions opts;
  opts.holdHeaderForWrite = true;
  auto dialer = newShadowsocksStreamDialer(scriptedStreamEndpoint(state_), testKey(), opts);
  auto conn = blockOn(dialer->dial(Context::background(), "10.1.2.3:993"));
  ASSERT_TRUE(conn);
  // With the header held there is no timer, so even an hour of silence sends nothing.
  advance(1h);
  EXPECT_TRUE(state_->writes.empty());
  ASSERT_EQ(*blockOn((*conn)->write({})), 0u);
  ASSERT_EQ(state_->writes.size(), 1u);
  EXPECT_EQ(serverView(state_->writes[0]), headerOf("10.1.2.3:993"));
  // Once sent, an empty write sends nothing; data follows without a header.
  ASSERT_EQ(*blockOn((*conn)->write({})), 0u);
  ASSERT_TRUE(blockOn((*conn)->write(bytes("a1 LOGIN"))));
  ASSERT_EQ(state_->writes.size(), 2u);
  EXPECT_EQ(serverView(state_->allWritten()), headerOf("10.1.2.3:993") + "a1 LOGIN");
  destroyOnLoop(*conn);
}

TEST_F(ShadowsocksDialer, CloseWriteSendsAPendingHeaderFirst) {
  auto conn = dial("10.1.2.3:25");
  // closeWrite flushes the pending header before closing the write side, so the server still
  // learns the target.
  EXPECT_FALSE(blockOn(conn->closeWrite()));
  ASSERT_EQ(state_->writes.size(), 1u);
  EXPECT_EQ(serverView(state_->writes[0]), headerOf("10.1.2.3:25"));
  EXPECT_TRUE(state_->writeClosed);
  destroyOnLoop(conn);
}

TEST_F(ShadowsocksDialer, LargeWritesGoOutInBatchesOfWholeChunks) {
  auto conn = dial("10.1.2.3:80");
  std::string big(1 << 20, 'z');
  // A batch is 8 × 16383 = 131064 plaintext bytes including the header; eight batches carry
  // 1048512, leaving 64 bytes plus the header for a ninth.
  ASSERT_EQ(*blockOn(conn->write(bytes(big))), big.size());
  // 1 MiB plus the header in batches of 8 full chunks: 9 writes.
  EXPECT_EQ(state_->writes.size(), 9u);
  EXPECT_TRUE(serverView(state_->allWritten()) == headerOf("10.1.2.3:80") + big);
  destroyOnLoop(conn);
}

TEST_F(ShadowsocksDialer, ReadsTheServerStreamInAnyPieces) {
  // 40000 bytes make three chunks (16383, 16383, 7234), and piece 7 splits the server stream into
  // small reads across every boundary.
  std::string reply(40000, 'r');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
  state_->stream = serverStream(reply);
  state_->piece = 7;
  auto conn = dial("10.1.2.3:80");
  auto [got, err] = readAll(*conn);
  // The stream ends between chunks, so read gives eofError and does not close the connection.
  EXPECT_TRUE(err.sameAs(eofError())) << err.text();
  EXPECT_EQ(got, reply);
  EXPECT_FALSE(state_->closed);
  destroyOnLoop(conn);
}

TEST_F(ShadowsocksDialer, BadServerStreamsFailAndCloseTheConnection) {
  auto good = serverStream("fine");
  auto flipped = [&](size_t at) {
    auto w = good;
    w[at] ^= 0x10;
    return w;
  };
  Key key = testKey();
  // A sealed length of 0x4000 (one more than allowed).
  std::vector<uint8_t> oversized(key.saltSize(), 0x44);
  {
    Aead sealer(Aead::Seal, key.cipher());
    sealer.setKey(deriveSubkey(key, oversized).span());
    NonceCounter nonce;
    uint8_t len[2] = {0x40, 0x00};
    oversized.resize(oversized.size() + kLengthBlockSize);
    sealer.seal(nonce.data(), {len, 2}, oversized.data() + 16, oversized.data() + 18);
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::string err;
  };
  const Case cases[] = {
      {"garbage", std::vector<uint8_t>(300, 0x47),
       "failed to decrypt payload length: cipher: message authentication failed"},
      {"wrong payload tag", flipped(good.size() - 2),
       "failed to decrypt payload: cipher: message authentication failed"},
      {"truncated chunk", std::vector<uint8_t>(good.begin(), good.end() - 5),
       "truncated shadowsocks stream: unexpected EOF"},
      {"oversized length", oversized, "payload length 16384 exceeds the limit of 16383"},
  };
  for (const auto& c : cases) {
    // A fresh scripted state per case keeps each case's stream and closed flag separate.
    state_ = std::make_shared<ScriptedState>();
    state_->stream = c.stream;
    auto conn = dial("10.1.2.3:80");
    // Writing still succeeds: only the server's direction is bad.
    ASSERT_TRUE(blockOn(conn->write(bytes("GET"))));
    auto [got, err] = readAll(*conn);
    EXPECT_EQ(got, "") << c.what;
    EXPECT_EQ(err.text(), c.err) << c.what;
    EXPECT_TRUE(state_->closed) << c.what;
    std::vector<uint8_t> buf(10);
    // After a decode error the session is closed, so a later read gives closedConnError instead of
    // repeating the decode error.
    auto again = blockOn(conn->read(buf));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().sameAs(closedConnError())) << c.what;
    destroyOnLoop(conn);
  }
}

TEST_F(ShadowsocksDialer, BadTargetsAndSaltsFailBeforeConnecting) {
  auto dialer = newShadowsocksStreamDialer(scriptedStreamEndpoint(state_), testKey());
  // A target without a port fails in encodeSocksAddress, before a salt is made or the endpoint
  // connected.
  auto r = blockOn(dialer->dial(Context::background(), "no-port"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid target address: address no-port: missing port in address");

  auto prefixed = newShadowsocksStreamDialer(scriptedStreamEndpoint(state_), testKey(),
                                             newPrefixSaltGenerator(std::vector<uint8_t>(17, 'P')));
  r = blockOn(prefixed->dial(Context::background(), "1.2.3.4:5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to generate salt: salt prefix of 17 bytes does not fit in a 16-byte salt");
  // Neither failing dial reached the endpoint.
  EXPECT_EQ(state_->connects, 0);
}

TEST_F(ShadowsocksDialer, PrefixStartsTheSalt) {
  // The salt starts with the prefix, and the salt starts the wire, so the first five bytes sent
  // are the prefix.
  auto conn = dial("1.2.3.4:5", newPrefixSaltGenerator({'P', 'O', 'S', 'T', ' '}));
  ASSERT_TRUE(blockOn(conn->write(bytes("x"))));
  ASSERT_EQ(state_->writes.size(), 1u);
  EXPECT_EQ(std::string(state_->writes[0].begin(), state_->writes[0].begin() + 5), "POST ");
  EXPECT_EQ(serverView(state_->writes[0]), headerOf("1.2.3.4:5") + "x");
  destroyOnLoop(conn);
}

}  // namespace
}  // namespace lumarin::ss
