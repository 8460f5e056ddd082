#include "engines/proto/vmess/vmess_dialer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/shadowsocks/test_conns.h"
#include "engines/proto/vmess/body_codec.h"

namespace lumarin::proto {
namespace {

using namespace vmess;
using ss::testing::bytes;
using ss::testing::destroyOnLoop;
using ss::testing::ScriptedState;
using ss::testing::scriptedStreamEndpoint;

const Uuid kId = *parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");

// What the server reads from our bytes: the request and the body's plaintext.
struct ServerView {
  OpenedRequest request;
  std::string body;
  bool ended = false;
  Error err;
};

ServerView serverView(std::span<const uint8_t> wire, bool packets = false) {
  ServerView v;
  auto req = openRequestHeader(commandKey(kId), wire);
  if (!req) {
    v.err = req.error();
    return v;
  }
  v.request = *req;
  BodyDecoder dec(req->header.format, req->header.bodyKey, req->header.bodyIv);
  auto rest = wire.subspan(req->size);
  std::vector<uint8_t> out(1 << 20);
  for (;;) {
    auto r = dec.read(out, packets);
    if (r.err) v.err = r.err;
    if (r.end) v.ended = true;
    if (r.err || r.end) break;
    if (r.n == 0) {
      if (rest.empty()) break;
      rest = rest.subspan(dec.feed(rest));
      continue;
    }
    v.body.append(reinterpret_cast<char*>(out.data()), r.n);
    if (packets) v.body += "|";
  }
  return v;
}

// The server's reply to the request in `wire`: response header and body.
std::vector<uint8_t> serverReply(std::span<const uint8_t> wire, const std::string& body, bool end) {
  auto req = *openRequestHeader(commandKey(kId), wire);
  Key16 key = responseKeyOf(req.header.bodyKey), iv = responseIvOf(req.header.bodyIv);
  auto out = sealResponseHeader(key, iv, req.header.responseAuth);
  BodyEncoder enc(req.header.format, key, iv);
  std::vector<uint8_t> b(enc.maxSealedSize(body.size()) + kMaxEndChunkSize);
  size_t n = enc.seal(bytes(body), b);
  if (end) n += enc.sealEnd(std::span(b).subspan(n));
  out.insert(out.end(), b.begin(), b.begin() + n);
  return out;
}

class VmessDialerTest : public ::testing::TestWithParam<Security> {
 protected:
  VmessDialerTest() { Runtime::get().setClock(clock_); }
  ~VmessDialerTest() override { Runtime::get().resetForTests(); }

  VmessOptions opts(bool silent = false) { return {kId, GetParam(), {silent, {}}, nullptr}; }
  std::unique_ptr<StreamConn> dial(const std::string& target, Context ctx = {}, bool silent = false) {
    auto c = blockOn(newVmessStreamDialer(scriptedStreamEndpoint(state_), opts(silent))->dial(ctx, target));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::pair<std::string, Error> readAll(Conn& c) {
    std::string got;
    std::vector<uint8_t> buf(5);
    for (;;) {
      auto r = blockOn(c.read(buf));
      if (!r) return {got, r.error()};
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
  }
  bool chunked() const { return bodyFormatFor(GetParam()).chunked(); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedState> state_ = std::make_shared<ScriptedState>();
};

TEST_P(VmessDialerTest, HeaderRidesOnTheFirstWriteAndCloseWriteEndsTheBody) {
  clock_->setWall(WallTime(std::chrono::seconds(1700000000)));
  auto conn = dial("example.com:443");
  EXPECT_TRUE(state_->writes.empty());
  std::string big(100000, 'q');
  ASSERT_TRUE(blockOn(conn->write(bytes("GET / HTTP/1.1"))));
  ASSERT_EQ(state_->writes.size(), 1u);
  ASSERT_TRUE(blockOn(conn->write(bytes(big))));
  EXPECT_FALSE(blockOn(conn->closeWrite()));
  auto v = serverView(state_->allWritten());
  ASSERT_FALSE(v.err) << v.err.text();
  EXPECT_EQ(v.request.time, 1700000000);
  EXPECT_EQ(v.request.header.command, Command::Tcp);
  EXPECT_EQ(v.request.header.format.options, bodyFormatFor(GetParam()).options);
  EXPECT_EQ(v.request.header.target.size, encodeTargetAddress("example.com:443")->size);
  EXPECT_TRUE(v.body == "GET / HTTP/1.1" + big);
  EXPECT_EQ(v.ended, chunked());
  EXPECT_FALSE(state_->writeClosed);  // the carrier stays open for the answer
  EXPECT_FALSE(blockOn(conn->write(bytes("late"))));
  destroyOnLoop(conn);
}

TEST_P(VmessDialerTest, SilentOrZeroLengthWriteSendsTheHeaderAlone) {
  // Ways: a zero-length write, the context marker, the option, the wait.
  for (int way = 0; way < 4; ++way) {
    state_ = std::make_shared<ScriptedState>();
    Context ctx = way == 1 ? Context().withValue(kClientSilent, true) : Context();
    VmessOptions o = opts(way == 2);
    if (way == 3) o.timing.clientDataWait = 20ms;
    auto c = blockOn(newVmessStreamDialer(scriptedStreamEndpoint(state_), o)->dial(ctx, "10.0.0.1:25"));
    ASSERT_TRUE(c) << c.error().text();
    auto conn = std::move(*c);
    if (way == 0) {
      ASSERT_TRUE(blockOn(conn->write({})));
    }
    if (way == 3) {
      clock_->advance(19ms);
      drainLoop();
      EXPECT_TRUE(state_->writes.empty());
      clock_->advance(1ms);
      drainLoop();
      drainLoop();
    }
    ASSERT_EQ(state_->writes.size(), 1u) << way;
    auto v = serverView(state_->writes[0]);
    ASSERT_FALSE(v.err) << v.err.text();
    EXPECT_EQ(v.request.size, state_->writes[0].size()) << way;
    ASSERT_TRUE(blockOn(conn->write({})));
    EXPECT_EQ(state_->writes.size(), 1u) << "the header goes once";
    destroyOnLoop(conn);
  }
}

TEST_P(VmessDialerTest, ReadsTheReplyAndStampsTheTrace) {
  auto trace = std::make_shared<DialTrace>();
  auto conn = dial("10.0.0.1:80", Context().withValue(kDialTrace, trace));
  ASSERT_TRUE(blockOn(conn->write(bytes("ping"))));
  std::string reply(30000, 'r');
  state_->stream = serverReply(state_->writes[0], reply, true);
  state_->piece = 777;
  auto [got, err] = readAll(*conn);
  EXPECT_TRUE(got == reply);
  EXPECT_TRUE(err.sameAs(eofError())) << err.text();
  EXPECT_TRUE(trace->firstByteBack);
  destroyOnLoop(conn);
}

TEST_P(VmessDialerTest, MissingResponseOrEndIsAnError) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(std::span<const uint8_t>)> reply;
    std::string err;  // empty: clean end
  } cases[] = {
      {"nothing", [](auto) { return std::vector<uint8_t>(); },
       "vmess: the server closed the connection without a response (user id rejected, or nothing came from the "
       "target)"},
      {"cut header",
       [](auto w) {
         auto r = serverReply(w, "", false);
         r.resize(10);
         return r;
       },
       "vmess: truncated response header: unexpected EOF"},
      {"no end chunk", [](auto w) { return serverReply(w, "partial", false); },
       chunked() ? "vmess: the stream ended without its end chunk: unexpected EOF" : ""},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<ScriptedState>();
    auto conn = dial("10.0.0.1:80");
    ASSERT_TRUE(blockOn(conn->write(bytes("ping"))));
    state_->stream = c.reply(state_->writes[0]);
    auto [got, err] = readAll(*conn);
    if (c.err.empty()) {
      EXPECT_TRUE(err.sameAs(eofError())) << c.what << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.err) << c.what;
      EXPECT_EQ(errorKind(err), ErrorKind::TransportClosed) << c.what;
    }
    destroyOnLoop(conn);
  }
}

TEST_P(VmessDialerTest, DatagramsTravelOneChunkEach) {
  auto conn = blockOn(newVmessPacketDialer(scriptedStreamEndpoint(state_), opts())->dial({}, "8.8.8.8:53"));
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->remoteAddr().str(), "8.8.8.8:53");
  ASSERT_TRUE(blockOn((*conn)->write(bytes("q1"))));
  ASSERT_TRUE(blockOn((*conn)->write(bytes("query two"))));
  auto v = serverView(state_->allWritten(), chunked());
  ASSERT_FALSE(v.err) << v.err.text();
  EXPECT_EQ(v.request.header.command, Command::Udp);
  EXPECT_EQ(v.body, chunked() ? "q1|query two|" : "q1query two");
  std::vector<uint8_t> huge(kMaxPacketPayload + 1);
  EXPECT_FALSE(blockOn((*conn)->write(huge)));
  destroyOnLoop(*conn);
}

TEST_P(VmessDialerTest, MuxEndpointSendsTheMuxCommand) {
  auto ep = newVmessMuxEndpoint(scriptedStreamEndpoint(state_), opts());
  auto conn = blockOn(ep->connect({}));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(blockOn((*conn)->write(bytes("frames"))));
  auto v = serverView(state_->writes[0]);
  ASSERT_FALSE(v.err) << v.err.text();
  EXPECT_EQ(v.request.header.command, Command::Mux);
  EXPECT_EQ(v.request.header.target.size, 0u);
  EXPECT_EQ(v.body, "frames");
  destroyOnLoop(*conn);
}

INSTANTIATE_TEST_SUITE_P(Securities, VmessDialerTest,
                         ::testing::Values(Security::Aes128Gcm, Security::Chacha20Poly1305, Security::None,
                                           Security::Zero),
                         [](const auto& p) {
                           std::string n(securityName(p.param));
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace lumarin::proto
