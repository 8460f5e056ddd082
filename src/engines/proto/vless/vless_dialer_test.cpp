#include "engines/proto/vless/vless_dialer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/shadowsocks/test_conns.h"
#include "engines/proto/vless/vless_codec.h"

namespace lumarin::proto {
namespace {

using ss::testing::bytes;
using ss::testing::destroyOnLoop;
using ss::testing::ScriptedState;
using ss::testing::scriptedStreamEndpoint;

const Uuid kId = *parseUuid("00112233-4455-6677-8899-aabbccddeeff");

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

std::string requestFor(VlessCommand cmd, const std::string& target) {
  return str(
      encodeVlessRequest(kId, cmd, cmd == VlessCommand::Mux ? TargetAddress{} : *encodeTargetAddress(target)).span());
}

class VlessDialerTest : public ::testing::Test {
 protected:
  VlessDialerTest() { Runtime::get().setClock(clock_); }
  ~VlessDialerTest() override { Runtime::get().resetForTests(); }

  VlessOptions opts(bool silent = false, Duration wait = {}) { return {kId, {silent, wait}}; }

  template <class C, class D>
  std::unique_ptr<C> dial(const D& dialer, const std::string& target, Context ctx = {}) {
    auto c = blockOn(dialer->dial(ctx, target));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::pair<std::string, Error> readAll(Conn& c, size_t bufSize = 3) {
    std::string got;
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
      auto r = blockOn(c.read(buf));
      if (!r) return {got, r.error()};
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
  }
  void advance(Duration d) {
    clock_->advance(d);
    drainLoop();
    drainLoop();
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedState> state_ = std::make_shared<ScriptedState>();
};

TEST_F(VlessDialerTest, HeaderRidesOnTheFirstWrite) {
  auto dialer = newVlessStreamDialer(scriptedStreamEndpoint(state_), opts());
  EXPECT_EQ(dialer->info.connType, ConnType::Tunneled);
  EXPECT_EQ(dialer->info.firstHop, "server.test:8388");
  auto conn = dial<StreamConn>(dialer, "example.com:80");
  advance(10s);
  EXPECT_TRUE(state_->writes.empty());
  ASSERT_TRUE(blockOn(conn->write(bytes("GET /"))));
  ASSERT_EQ(state_->writes.size(), 1u);
  EXPECT_EQ(str(state_->writes[0]), requestFor(VlessCommand::Tcp, "example.com:80") + "GET /");
  ASSERT_TRUE(blockOn(conn->write(bytes("more"))));
  EXPECT_EQ(str(state_->writes[1]), "more");
  // A large first write: the header and the first 16 KiB together, then the rest.
  state_ = std::make_shared<ScriptedState>();
  auto big = std::string(100000, 'b');
  conn = dial<StreamConn>(newVlessStreamDialer(scriptedStreamEndpoint(state_), opts()), "1.2.3.4:5");
  ASSERT_EQ(*blockOn(conn->write(bytes(big))), big.size());
  ASSERT_EQ(state_->writes.size(), 2u);
  EXPECT_EQ(str(state_->allWritten()), requestFor(VlessCommand::Tcp, "1.2.3.4:5") + big);
  destroyOnLoop(conn);
}

TEST_F(VlessDialerTest, HeaderTimingVariants) {
  const std::string header = requestFor(VlessCommand::Tcp, "10.0.0.1:25");
  struct Case {
    const char* what;
    VlessOptions o;
    bool ctxSilent;
    std::function<void(StreamConn&)> act;
    Duration after;  // clock advance before checking
  } cases[] = {
      {"zero-length write", opts(), false, [](StreamConn& c) { blockOn(c.write({})); }, {}},
      {"client-silent option", opts(true), false, [](StreamConn&) {}, {}},
      {"client-silent marker", opts(), true, [](StreamConn&) {}, {}},
      {"client data wait", opts(false, 100ms), false, [](StreamConn&) {}, 100ms},
      {"close write", opts(), false, [](StreamConn& c) { EXPECT_FALSE(blockOn(c.closeWrite())); }, {}},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<ScriptedState>();
    Context ctx = c.ctxSilent ? Context().withValue(kClientSilent, true) : Context();
    auto conn = dial<StreamConn>(newVlessStreamDialer(scriptedStreamEndpoint(state_), c.o), "10.0.0.1:25", ctx);
    if (c.after > Duration::zero()) {
      advance(c.after - 1ms);
      EXPECT_TRUE(state_->writes.empty()) << c.what;
      advance(1ms);
    }
    c.act(*conn);
    ASSERT_EQ(state_->writes.size(), 1u) << c.what;
    EXPECT_EQ(str(state_->writes[0]), header) << c.what;
    // The header goes once; later bytes follow it alone. After closeWrite()
    // nothing more goes, and the carrier stays open for the answer.
    bool closedForWriting = std::string(c.what) == "close write";
    EXPECT_EQ(static_cast<bool>(blockOn(conn->write(bytes("x")))), !closedForWriting) << c.what;
    EXPECT_EQ(str(state_->allWritten()), header + (closedForWriting ? "" : "x")) << c.what;
    EXPECT_FALSE(state_->writeClosed) << c.what;
    destroyOnLoop(conn);
  }
}

TEST_F(VlessDialerTest, StripsTheResponseHeaderAndStampsTheTrace) {
  for (size_t piece : {size_t{1}, size_t{4}, size_t{100}}) {
    state_ = std::make_shared<ScriptedState>();
    state_->stream = {0, 2, 'a', 'b', 'h', 'e', 'l', 'l', 'o'};
    state_->piece = piece;
    auto trace = std::make_shared<DialTrace>();
    auto conn = dial<StreamConn>(newVlessStreamDialer(scriptedStreamEndpoint(state_), opts()), "10.0.0.1:80",
                                 Context().withValue(kDialTrace, trace));
    EXPECT_FALSE(trace->firstByteBack);
    auto [got, err] = readAll(*conn);
    EXPECT_EQ(got, "hello") << piece;
    EXPECT_TRUE(err.sameAs(eofError())) << err.text();
    EXPECT_TRUE(trace->firstByteBack);
    destroyOnLoop(conn);
  }
}

TEST_F(VlessDialerTest, BadOrMissingResponses) {
  struct Case {
    std::vector<uint8_t> stream;
    std::string err;
    ErrorKind kind;
  } cases[] = {
      {{},
       "vless: the server closed the connection without a response (user id rejected or target unreachable)",
       ErrorKind::TransportClosed},
      {{0}, "vless: truncated response header: unexpected EOF", ErrorKind::TransportClosed},
      {{0, 3, 1}, "vless: truncated response header: unexpected EOF", ErrorKind::TransportClosed},
      {{7, 0, 'x'}, "vless: unexpected response version 7 (want 0)", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<ScriptedState>();
    state_->stream = c.stream;
    auto conn = dial<StreamConn>(newVlessStreamDialer(scriptedStreamEndpoint(state_), opts()), "10.0.0.1:80");
    ASSERT_TRUE(blockOn(conn->write(bytes("hi"))));
    auto [got, err] = readAll(*conn, 64);
    EXPECT_EQ(got, "");
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(errorKind(err), c.kind) << c.err;
    destroyOnLoop(conn);
  }
}

TEST_F(VlessDialerTest, DatagramsAreFramedBothWays) {
  // The server's reply: response header, then datagrams of 3, 0 and 5 bytes.
  state_->stream = {0, 0, 0, 3, 'o', 'n', 'e', 0, 0, 0, 5, 't', 'h', 'r', 'e', 'e'};
  state_->piece = 2;
  auto conn = dial<Conn>(newVlessPacketDialer(scriptedStreamEndpoint(state_), opts()), "8.8.8.8:53");
  EXPECT_EQ(conn->remoteAddr().str(), "8.8.8.8:53");
  ASSERT_TRUE(blockOn(conn->write(bytes("query"))));
  ASSERT_TRUE(blockOn(conn->write(bytes(""))));
  EXPECT_EQ(str(state_->allWritten()), requestFor(VlessCommand::Udp, "8.8.8.8:53") + std::string("\0\x05query\0\0", 9));
  std::vector<std::string> got;
  std::vector<uint8_t> buf(4);  // "three" is cut to the buffer, as a datagram socket does
  for (int i = 0; i < 3; ++i) {
    auto r = blockOn(conn->read(buf));
    ASSERT_TRUE(r) << r.error().text();
    got.emplace_back(buf.begin(), buf.begin() + *r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "thre"}));
  EXPECT_TRUE(blockOn(conn->read(buf)).error().sameAs(eofError()));
  std::vector<uint8_t> huge(kMaxVlessDatagram + 1);
  EXPECT_EQ(blockOn(conn->write(huge)).error().text(), "vless: datagram of 65536 bytes is over the limit of 65535");
  destroyOnLoop(conn);
}

TEST_F(VlessDialerTest, MuxEndpointSendsTheMuxCommandWithoutAddress) {
  auto ep = newVlessMuxEndpoint(scriptedStreamEndpoint(state_), opts());
  EXPECT_EQ(ep->info.connType, ConnType::Tunneled);
  auto conn = blockOn(ep->connect(Context()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(blockOn((*conn)->write(bytes("frame"))));
  EXPECT_EQ(str(state_->writes[0]), requestFor(VlessCommand::Mux, "") + "frame");
  destroyOnLoop(*conn);
}

}  // namespace
}  // namespace lumarin::proto
