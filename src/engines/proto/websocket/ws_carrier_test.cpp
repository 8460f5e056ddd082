#include "engines/proto/websocket/ws_carrier.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <deque>

#include "base/async.h"
#include "base/base64.h"
#include "engines/proto/websocket/frame_codec.h"
#include "engines/proto/websocket/ws_client.h"

namespace lumarin::proto {
namespace {

// A WebSocket server played from a script: it answers the handshake it
// reads (with the right accept key), then serves the frames it was given,
// and decodes what the client sends.
struct Script {
  std::string request;
  std::vector<uint8_t> frames;  // after the 101 answer
  int status = 101;
  ws::FrameDecoder clientFrames{ws::Role::Server};
  std::vector<uint8_t> clientData;
  std::vector<ws::FrameDecoder::Kind> clientControls;
  std::vector<uint8_t> pending;  // client bytes not yet decoded
};

class ScriptedServer final : public StreamConn {
 public:
  explicit ScriptedServer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (out_.empty() && !answered_) {
      size_t end = s_->request.find("\r\n\r\n");
      if (end == std::string::npos) co_return fail(Error::make("script: read before the request"));
      answered_ = true;
      std::string key = header("Sec-WebSocket-Key");
      std::string acc = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char d[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(acc.data()), acc.size(), d);
      std::string resp = "HTTP/1.1 " + std::to_string(s_->status) +
                         " Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         base64::encode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) + "\r\n\r\n";
      out_.insert(out_.end(), resp.begin(), resp.end());
      out_.insert(out_.end(), s_->frames.begin(), s_->frames.end());
    }
    if (out_.empty()) co_return fail(eofError());
    size_t n = std::min({buf.size(), out_.size(), size_t{7000}});
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (!answered_) {
      s_->request.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      co_return buf.size();
    }
    s_->pending.insert(s_->pending.end(), buf.begin(), buf.end());
    for (;;) {
      auto ev = s_->clientFrames.next(s_->pending);
      if (ev.kind == ws::FrameDecoder::Kind::Data) s_->clientData.insert(s_->clientData.end(), ev.data.begin(), ev.data.end());
      else if (ev.kind != ws::FrameDecoder::Kind::NeedMore) s_->clientControls.push_back(ev.kind);
      s_->pending.erase(s_->pending.begin(), s_->pending.begin() + static_cast<std::ptrdiff_t>(ev.consumed));
      if (ev.kind == ws::FrameDecoder::Kind::NeedMore || ev.kind == ws::FrameDecoder::Kind::Error ||
          ev.kind == ws::FrameDecoder::Kind::Close)
        break;
    }
    co_return buf.size();
  }
  Task<Error> closeWrite() override { co_return Error{}; }
  Error closeRead() override { return {}; }
  Error close() override { return {}; }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"127.0.0.1", 1}; }
  HostPort remoteAddr() const override { return {"127.0.0.1", 2}; }

  std::string header(const std::string& name) const {
    size_t at = s_->request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return s_->request.substr(at, s_->request.find("\r\n", at) - at);
  }

 private:
  std::shared_ptr<Script> s_;
  std::deque<uint8_t> out_;
  bool answered_ = false;
};

Task<Result<StreamConnPtr>> openScripted(std::shared_ptr<Script> s) {
  co_return std::make_unique<ScriptedServer>(s);
}

StreamEndpointPtr scripted(std::shared_ptr<Script> s) {
  return std::make_shared<const StreamEndpoint>(StreamEndpoint{{}, [s](Context) { return openScripted(s); }});
}

std::span<const uint8_t> b(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads until the end; returns the bytes and the end.
Task<std::pair<std::string, Error>> readAll(StreamConn* c, size_t bufSize) {
  std::string got;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto r = co_await c->read(buf);
    if (!r) co_return std::make_pair(got, r.error());
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
}

TEST(WsCarrier, PingsAreAnsweredLongMessagesArriveWholeAndCloseIsEchoed) {
  auto s = std::make_shared<Script>();
  ws::FrameEncoder server(ws::Role::Server);
  std::string big(200000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  ASSERT_FALSE(server.append(ws::Opcode::Binary, false, b(big.substr(0, 1000)), s->frames));
  ASSERT_FALSE(server.append(ws::Opcode::Ping, true, b("are you there"), s->frames));
  ASSERT_FALSE(server.append(ws::Opcode::Continuation, true, b(big.substr(1000)), s->frames));
  ASSERT_FALSE(server.append(ws::Opcode::Close, true, ws::FrameEncoder::closePayload(1000), s->frames));
  WsOptions o;
  o.host = "ws.test";
  o.path = "/tunnel?x=1";
  o.headers = {{"User-Agent", "lumarin"}};
  auto ep = newWebSocketCarrier(scripted(s), o);
  ASSERT_TRUE(ep);
  auto r = blockOn([](StreamEndpointPtr ep) -> Task<Result<std::pair<std::string, Error>>> {
    auto c = co_await ep->connect(Context::background());
    if (!c) co_return fail(c.error());
    std::string hi = "hi";
    if (auto w = co_await (*c)->write(b(hi)); !w) co_return fail(w.error());
    co_return co_await readAll(c->get(), 333);
  }(*ep));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, big);
  EXPECT_TRUE(r->second.sameAs(eofError())) << r->second.text();
  EXPECT_TRUE(s->request.starts_with("GET /tunnel?x=1 HTTP/1.1\r\nHost: ws.test\r\n")) << s->request;
  EXPECT_NE(s->request.find("\r\nUser-Agent: lumarin\r\n"), std::string::npos);
  EXPECT_EQ(std::string(s->clientData.begin(), s->clientData.end()), "hi");
  EXPECT_EQ(s->clientControls, (std::vector<ws::FrameDecoder::Kind>{ws::FrameDecoder::Kind::Pong, ws::FrameDecoder::Kind::Close}));
}

TEST(WsCarrier, EarlyDataRidesInTheHandshake) {
  auto s = std::make_shared<Script>();
  WsOptions o;
  o.host = "ws.test";
  o.path = "/ed?ed=4";
  auto ep = newWebSocketCarrier(scripted(s), o);
  ASSERT_TRUE(ep);
  Error e = blockOn([](StreamEndpointPtr ep) -> Task<Error> {
    auto c = co_await ep->connect(Context::background());
    if (!c) co_return c.error();
    std::string first = "earlyrest";
    if (auto w = co_await (*c)->write(b(first)); !w) co_return w.error();
    co_return Error{};
  }(*ep));
  ASSERT_FALSE(e) << e.text();
  ScriptedServer view(s);
  // base64url of "earl", no padding; the rest follows as a frame.
  EXPECT_EQ(view.header("Sec-WebSocket-Protocol"), "ZWFybA");
  EXPECT_EQ(std::string(s->clientData.begin(), s->clientData.end()), "yrest");
}

TEST(WsCarrier, BadAnswersAndSettingsFail) {
  auto s = std::make_shared<Script>();
  s->status = 200;
  auto ep = newWebSocketCarrier(scripted(s), WsOptions{});
  ASSERT_TRUE(ep);
  auto c = blockOn((*ep)->connect(Context::background()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "websocket: bad handshake: status 200 Switching Protocols");
  EXPECT_EQ(newWebSocketCarrier(scripted(s), WsOptions{.path = "/a\r\nX: y"}).error().text(),
            "websocket: invalid path \"/a\\r\\nX: y\"");
  EXPECT_EQ(newWebSocketCarrier(scripted(s), WsOptions{.headers = {{"X", "a\nb"}}}).error().text(),
            "invalid HTTP header value for header \"X\"");
  EXPECT_EQ(newWebSocketCarrier(scripted(s), WsOptions{.path = "/?ed=x"}).error().text(),
            "websocket: bad early data size \"x\"");
}

// The basic transports' client on the same codec: the packet kind joins a
// fragmented message around a ping, delivers an empty message, and a message
// over its limit fails instead of arriving cut.
TEST(WsClient, PacketKindJoinsFragmentsAndRefusesOversizedMessages) {
  auto s = std::make_shared<Script>();
  ws::FrameEncoder server(ws::Role::Server);
  std::string whole(30000, 'x');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>('a' + i % 19);
  ASSERT_FALSE(server.append(ws::Opcode::Binary, false, b(whole.substr(0, 5)), s->frames));
  ASSERT_FALSE(server.append(ws::Opcode::Ping, true, b("p"), s->frames));
  ASSERT_FALSE(server.append(ws::Opcode::Continuation, true, b(whole.substr(5)), s->frames));
  ASSERT_FALSE(server.append(ws::Opcode::Binary, true, {}, s->frames));
  ASSERT_FALSE(server.append(ws::Opcode::Binary, true, std::vector<uint8_t>(ws::kMaxPacketMessage + 1), s->frames));
  ws::ClientOptions o;
  o.url = "ws://ws.test/udp";
  o.openStream = [s](Context) { return openScripted(s); };
  auto r = blockOn([](ws::ClientOptions o) -> Task<Result<std::vector<std::string>>> {
    auto c = co_await ws::dialPacket(Context::background(), std::move(o));
    if (!c) co_return fail(c.error());
    std::vector<std::string> got;
    std::vector<uint8_t> buf(40000);
    for (;;) {
      auto n = co_await (*c)->read(buf);
      if (!n) {
        got.push_back("error: " + n.error().text());
        co_return got;
      }
      got.emplace_back(reinterpret_cast<char*>(buf.data()), *n);
    }
  }(o));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{whole, "", "error: websocket: message too large"}));
  EXPECT_EQ(s->clientControls, (std::vector<ws::FrameDecoder::Kind>{ws::FrameDecoder::Kind::Pong}));
}

}  // namespace
}  // namespace lumarin::proto
