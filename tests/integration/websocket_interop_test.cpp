// WebSocket endpoints against real peers: v2ray's Shadowsocks inbound over
// WebSocket (plain and TLS) for the stream kind, and a WebSocket echo server
// of our own (no packaged server speaks one datagram per message) for the
// packet kind and the closing rules.
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/tls.h"
#include "configyaml/yaml_reader.h"
#include "engines/proto/websocket/ws_client.h"
#include "lumarin/config/module.h"
#include "support/servers.h"

namespace lumarin {
namespace {

namespace t = lumarin::testing;

std::shared_ptr<config::TransportProvider> provider() {
  return config::NewDefaultTransportProvider(newTcpDialer(), newUdpDialer());
}

// Parses YAML config text. On a parse failure it records a non-fatal failure that shows the text
// and returns an empty node, so the endpoint parse that follows fails with its own error rather
// than the test crashing.
configyaml::ConfigNode yaml(const std::string& text) {
  auto n = configyaml::ParseConfigYAML(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : configyaml::ConfigNode();
}

class WebsocketTest : public ::testing::Test {
 protected:
  // Trusts the test CA once for the whole suite, since the wss cases and v2ray's TLS inbound
  // present certificates it signed; an error returned here fails the setup.
  static void SetUpTestSuite() { ASSERT_FALSE(addTrustedCertificatesPEM(t::TestCA::get().caPem)); }
};

TEST_F(WebsocketTest, PacketKindKeepsMessageBoundaries) {
  t::WsEcho server;
  auto p = provider();
  auto ep = blockOn(p->packetEndpoints->parse(
      Context::background(), yaml(format("{$type: websocket, url: 'ws://127.0.0.1:%d/udp'}", server.port()))));
  ASSERT_TRUE(ep) << ep.error().text();
  auto got = runSync([](PacketEndpointPtr ep) -> Task<Result<std::vector<size_t>>> {
    auto conn = co_await ep->connect(Context::background());
    if (!conn) co_return fail(conn.error());
    std::vector<size_t> sizes;
    // The buffer (70000) is larger than the biggest message (60000), so one read can hold a whole
    // message; a split message would show as a size mismatch.
    std::vector<uint8_t> buf(70000);
    // The list includes 0, so an empty message must come back as a read of 0 bytes rather than be
    // skipped or merged with the next one.
    for (size_t n : {1ul, 1400ul, 60000ul, 0ul, 3ul}) {
      // Each pattern is seeded with its own size, so an echo of the wrong message differs in
      // content, not just in length.
      auto data = t::pattern(n, static_cast<uint32_t>(n));
      if (auto w = co_await (*conn)->write(data); !w) co_return fail(w.error());
      // Each write is followed by one read, so each echo must arrive before the next message is
      // sent and reads line up with writes one to one.
      auto r = co_await (*conn)->read(buf);
      if (!r) co_return fail(r.error());
      if (*r != n || !std::equal(data.begin(), data.end(), buf.begin())) co_return fail(Error::make("echo differs"));
      sizes.push_back(*r);
    }
    (*conn)->close();
    co_return sizes;
  }(*ep));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<size_t>{1, 1400, 60000, 0, 3}));
  // The server records each message it received, so equal sizes here show the client neither split
  // nor merged datagrams on the way out.
  EXPECT_EQ(server.messageSizes(), (std::vector<size_t>{1, 1400, 60000, 0, 3}));
}

// Bytes through a stream endpoint and back, then a half-close: our close
// frame is answered, the read side ends cleanly.
Task<Result<size_t>> streamRoundTrip(StreamEndpointPtr ep, size_t n) {
  auto conn = co_await ep->connect(Context::background());
  if (!conn) co_return fail(conn.error());
  (*conn)->setDeadline(Runtime::get().clock().now() + 30s);
  auto data = t::pattern(n, 7);
  using namespace asio::experimental::awaitable_operators;
  // Writing and reading run together because with 1 MiB a write-then-read order could stall once
  // the echoed bytes back up and fill both sides' buffers.
  auto [werr, back] = co_await (t::writeAll(conn->get(), data) && t::readExactly(conn->get(), n));
  if (werr) co_return fail(werr);
  if (!back) co_return fail(back.error());
  if (*back != data) co_return fail(Error::make("echo differs"));
  // After the echo is complete, closeWrite sends our close frame; the read side must then reach
  // EOF without error.
  if (Error e = co_await (*conn)->closeWrite()) co_return fail(e);
  auto rest = co_await t::readToEof(conn->get());
  if (!rest) co_return fail(rest.error());
  (*conn)->close();
  // The result is the echoed n bytes plus anything read before EOF, normally nothing, so the
  // caller expects exactly 1 << 20 = 1048576.
  co_return back->size() + rest->size();
}

TEST_F(WebsocketTest, StreamKindPlainAndTLS) {
  for (bool tls : {false, true}) {
    t::WsEcho server(tls);
    std::string cfg = tls ? format("{$type: websocket, url: 'wss://localhost:%d/s', endpoint: '127.0.0.1:%d'}",
                                   server.port(), server.port())
                          : format("{$type: websocket, url: 'ws://127.0.0.1:%d/s'}", server.port());
    auto ep = blockOn(provider()->streamEndpoints->parse(Context::background(), yaml(cfg)));
    ASSERT_TRUE(ep) << ep.error().text();
    auto n = runSync(streamRoundTrip(*ep, 1 << 20));
    ASSERT_TRUE(n) << (tls ? "wss: " : "ws: ") << n.error().text();
    EXPECT_EQ(*n, size_t{1} << 20);
  }
}

TEST_F(WebsocketTest, TLSNameMismatchFails) {
  t::WsEcho server(true);
  auto ep = blockOn(provider()->streamEndpoints->parse(
      Context::background(),
      yaml(format("{$type: websocket, url: 'wss://other.example:%d/', endpoint: '127.0.0.1:%d'}", server.port(),
                  server.port()))));
  ASSERT_TRUE(ep);
  auto conn = runSync((*ep)->connect(Context::background()));
  ASSERT_FALSE(conn);
  // The host other.example in the URL is checked against the server's certificate, so the dial
  // fails in its TLS step, as the error prefix shows.
  EXPECT_NE(conn.error().text().find("failed to WebSocket dial: tls:"), std::string::npos) << conn.error().text();
}

TEST_F(WebsocketTest, CloseIsSafeWhileReading) {
  t::WsEcho server;
  auto ep = blockOn(provider()->streamEndpoints->parse(
      Context::background(), yaml(format("{$type: websocket, url: 'ws://127.0.0.1:%d/'}", server.port()))));
  ASSERT_TRUE(ep);
  auto r = runSync([](StreamEndpointPtr ep) -> Task<Result<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await ep->connect(Context::background());
    if (!conn) co_return fail(conn.error());
    StreamConn* c = conn->get();
    // No data is ever sent, so this read stays pending until the closer acts.
    auto reader = [](StreamConn* c) -> Task<Result<size_t>> {
      std::vector<uint8_t> buf(16);
      co_return co_await c->read(buf);
    };
    auto closer = [](StreamConn* c) -> Task<Error> {
      co_await sleepFor(std::chrono::milliseconds(20));
      // Close is called twice; the second call must not turn into a failure, and the first error
      // of either call is reported.
      Error first = c->close();
      Error second = c->close();
      co_return first ? first : second;
    };
    auto [pending, closeErr] = co_await (reader(c) && closer(c));
    if (closeErr) co_return fail(closeErr);
    std::vector<uint8_t> buf(4);
    auto after = co_await c->read(buf);
    // Both the read interrupted by close and a fresh read after close must fail with the
    // closed-connection text.
    co_return std::string(pending ? "read succeeded" : pending.error().text()) + "|" +
        (after ? "read succeeded" : after.error().text());
  }(*ep));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "use of closed network connection|use of closed network connection");
}

// A handshake header that could end its line early is refused before the
// request goes out; the server then sees no upgrade at all.
TEST_F(WebsocketTest, HandshakeRefusesHeaderTextThatCouldInjectLines) {
  t::WsEcho server;
  struct Case {
    const char* name;
    std::string key, value, err;
  } cases[] = {
      {"CRLF in a value", "X-Trace", "a\r\nX-Injected: 1", "websocket: invalid header field \"X-Trace\""},
      {"LF in a value", "X-Trace", "a\nb", "websocket: invalid header field \"X-Trace\""},
      {"CR in a name", "X-A\rB", "v", "websocket: invalid header field \"X-A\\rB\""},
      {"colon in a name", "X-A: b", "v", "websocket: invalid header field \"X-A: b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws::ClientOptions o;
    o.url = format("ws://127.0.0.1:%d/", server.port());
    // openStream supplies the raw TCP connection that the client runs its HTTP upgrade over.
    o.openStream = [port = server.port()](Context ctx) {
      return dialTcp(std::move(ctx), format("127.0.0.1:%d", port));
    };
    // Each case carries one header whose name or value contains CR, LF or a colon; the expected
    // error quotes the name with escapes.
    o.headers = {{c.key, c.value}};
    auto conn = runSync(ws::dialStream(Context::background(), o));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.err);
  }
  // This is checked once, after all four cases, so none of the refused dials got any message
  // through.
  EXPECT_TRUE(server.messageSizes().empty());
}

// v2ray with a Shadowsocks inbound over WebSocket, optionally with TLS.
class V2rayServer {
 public:
  // dir_ is declared before port_ and child_, so the temp directory exists before the body writes
  // the config, and child_ is destroyed before dir_.
  V2rayServer(bool tls, const std::string& method) : port_(t::freeTcpPort()) {
    std::string stream = tls ? format(R"({"network":"ws","security":"tls","wsSettings":{"path":"/ws"},)"
                                      R"("tlsSettings":{"certificates":[{"certificateFile":%q,"keyFile":%q}]}})",
                                      t::TestCA::get().serverCertFile, t::TestCA::get().serverKeyFile)
                             : std::string(R"({"network":"ws","wsSettings":{"path":"/ws"}})");
    std::string cfg = format(
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"shadowsocks",)"
        R"("settings":{"method":%q,"password":"ws secret","network":"tcp"},"streamSettings":%s}],)"
        R"("outbounds":[{"protocol":"freedom"}]})",
        port_, method, stream);
    t::writeFile(dir_.file("v2ray.json"), cfg);
    child_ = t::Child::start({"v2ray", "-config", dir_.file("v2ray.json")}, dir_.file("v2ray.log"));
    // ready_ stays false if the port never accepts TCP; the test then prints the child's log.
    ready_ = t::waitTcpPort(port_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string log() const { return child_.log(); }

 private:
  t::TempDir dir_;
  uint16_t port_;
  t::Child child_;
  bool ready_ = false;
};

TEST_F(WebsocketTest, ShadowsocksOverWebsocketThroughV2ray) {
  // The test is skipped, not failed, where the v2ray program is absent.
  if (!t::haveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
  t::TcpEcho echo;
  for (bool tls : {false, true}) {
    V2rayServer server(tls, "aes-128-gcm");
    ASSERT_TRUE(server.ready()) << server.log();
    // The wss URL uses localhost for the certificate name, and the endpoint field below still
    // dials 127.0.0.1.
    std::string url = tls ? format("wss://localhost:%d/ws", server.port()) : format("ws://127.0.0.1:%d/ws", server.port());
    // The cipher and secret must equal the inbound's method and password ("ws secret"), or v2ray
    // cannot decrypt the stream.
    std::string cfg = format(
        "{$type: shadowsocks, endpoint: {$type: websocket, url: '%s', endpoint: '127.0.0.1:%d'}, cipher: "
        "aes-128-gcm, secret: ws secret}",
        url, server.port());
    auto dialer = blockOn(provider()->streamDialers->parse(Context::background(), yaml(cfg)));
    ASSERT_TRUE(dialer) << dialer.error().text();
    // The dialer reports itself as tunneled, with v2ray's address as the first hop rather than the
    // echo target.
    EXPECT_EQ((*dialer)->info.connType, ConnType::Tunneled);
    EXPECT_EQ((*dialer)->info.firstHop, format("127.0.0.1:%d", server.port()));
    auto got = runSync([](StreamDialerPtr d, std::string target) -> Task<Result<std::vector<uint8_t>>> {
      using namespace asio::experimental::awaitable_operators;
      auto conn = co_await d->dial(Context::background(), target);
      if (!conn) co_return fail(conn.error());
      (*conn)->setDeadline(Runtime::get().clock().now() + 30s);
      auto data = t::pattern(256 * 1024, 3);
      // 256 KiB goes out and comes back concurrently, for the same reason as in streamRoundTrip.
      auto [werr, back] = co_await (t::writeAll(conn->get(), data) && t::readExactly(conn->get(), data.size()));
      (*conn)->close();
      if (werr) co_return fail(werr);
      if (!back) co_return fail(back.error());
      if (*back != data) co_return fail(Error::make("echo differs"));
      co_return *back;
    }(*dialer, echo.address()));
    ASSERT_TRUE(got) << (tls ? "wss: " : "ws: ") << got.error().text() << "\n" << server.log();
  }
}

}  // namespace
}  // namespace lumarin
