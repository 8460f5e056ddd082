// The `xray` transport on loopback, with the engine's freedom and blackhole
// outbounds and a client-owned handler that never reads: the sub-parser
// (parse-only, real, reuse, hostile documents), dialing and its invalid
// addresses, UDP sizes and destinations, the write-stall watchdog on a
// virtual clock, half-close with the downlink discarded, close against a
// server that never answers, the traffic policy, UDP that the routing never
// carries, and the in-core rebuild (epoch change, parking, adoption).
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/platform_flags.h"
#include "base/route_log.h"
#include "base/task_group.h"
#include "configyaml/yaml_reader.h"
#include "engines/xray/loader.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/supervise/bt_sniff_conn.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"
#include "lumarin/config/supervise/traffic_policy.h"
#include "lumarin/config/xray/xray_packet_conn.h"
#include "lumarin/config/xray/xray_stream_conn.h"
#include "lumarin/config/xray/xray_transport.h"
#include "lumarin/config/xray/xray_transport_install.h"
#include "lumarin/config/xray/xray_resolve.h"
#include "lumarin/config/xray/xray_udp.h"
#include "support/peers.h"
#include "support/http204.h"
#include "support/servers.h"

namespace lumarin::config {
namespace {

namespace t = lumarin::testing;
using tcp = asio::ip::tcp;

std::span<const uint8_t> span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr const char* kFreedom = R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})";

// A TCP server for one connection at a time: reads until EOF counting the
// bytes (echoing them back when asked), or reads nothing at all; reports the
// count once its peer's end of stream or close arrived.
struct CountServer {
  enum Mode { Echo, Count, Silent };
  explicit CountServer(Mode m) : mode(m) {
    tasks.spawn(serve(this), "count server");
  }
  ~CountServer() {
    blockOn([](tcp::acceptor& a) -> Task<void> {
      a.close();
      co_return;
    }(acceptor));
    tasks.join();
  }
  static Task<void> serve(CountServer* s) {
    auto [ec, sock] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s->accepted.set_value();
    uint64_t n = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [rec, got] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      n += got;
      if (s->mode == Echo) {
        auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), got), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
        (void)w;
      }
    }
    s->ended.set_value(n);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  Mode mode;
  tcp::acceptor acceptor{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  std::promise<void> accepted;
  std::promise<uint64_t> ended;
  TaskGroup tasks{"count server"};
};

// An outbound of the client that takes flows and never reads them: the
// upload backs up in the link.
class StuckHandler final : public xray::OutboundHandler {
 public:
  const std::string& tag() const override { return tag_; }
  Error start() override { return {}; }
  Error close() override { return {}; }
  Task<void> dispatch(Context ctx, xray::Destination, xray::Link link) override {
    co_await waitDone(ctx);
    link.writer->interrupt();
  }

 private:
  std::string tag_ = "stuck";
};

class XrayTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearRouteLogBufferForTests();
    xrayForgetResolved();
  }
  void TearDown() override {
    closeAbandonedInstance();
    blockOn(drainInstanceCloses());
    clearLiveTransport();
    Runtime::get().resetForTests();
    setNativeDesktop(false);
    clearRouteLogBufferForTests();
  }

  static configyaml::ConfigNode node(const std::string& yamlOrJson) {
    auto n = configyaml::ParseConfigYAML(yamlOrJson);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : configyaml::ConfigNode();
  }
  static Result<TransportPairPtr> parse(const std::string& doc, bool parseOnly = false) {
    Context ctx = parseOnly ? SetParseOnly({}) : Context{};
    return blockOn(parseXrayTransport(ctx, node(doc), XrayBuildDeps{.setCoreLog = false}));
  }
  static XrayTransportPtr transportOf(const TransportPairPtr& p) {
    return std::static_pointer_cast<XrayTransport>(p->packetListener->owner);
  }
};

Task<Result<std::string>> roundTrip(TransportPairPtr pair, std::string address, std::string msg) {
  auto c = co_await pair->dialStream({}, address);
  if (!c) co_return fail(c.error());
  if (Error e = co_await t::writeAll(c->get(), span(msg))) co_return fail(e);
  auto got = co_await t::readExactly(c->get(), msg.size());
  (*c)->close();
  if (!got) co_return fail(got.error());
  co_return std::string(got->begin(), got->end());
}

TEST_F(XrayTransportTest, ARealBuildCarriesFlowsAndBecomesTheLiveTransport) {
  t::TcpEcho echo;
  uint64_t epoch = currentConnEpoch();
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ((*pair)->streamDialer->info.connType, ConnType::Tunneled);
  auto got = blockOn(roundTrip(*pair, echo.address(), "through the engine"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "through the engine");

  auto live = liveTransport();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->coreKind(), "xray");
  EXPECT_EQ(currentConnEpoch(), epoch + 1);
  auto xt = transportOf(*pair);
  EXPECT_EQ(retainedInstance(), std::static_pointer_cast<CoreInstance>(xt->core()));
  EXPECT_EQ(xt->core()->drainsEpoch(), epoch + 1);
  EXPECT_EQ(xrayLiveInstanceCount(), 1u);
  EXPECT_TRUE(xt->hasDirect());
  EXPECT_TRUE(xt->directDialFn());
  closeAbandonedInstance();
  blockOn(drainInstanceCloses());
  EXPECT_EQ(xrayLiveInstanceCount(), 0u);
}

TEST_F(XrayTransportTest, AParseOnlyBuildKeepsNothingRunning) {
  auto pair = parse(kFreedom, true);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_FALSE(retainedInstance());
  EXPECT_FALSE(liveTransport());
  EXPECT_EQ(xrayLiveInstanceCount(), 0u);
  auto c = blockOn((*pair)->dialStream({}, "127.0.0.1:80"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "xray: transport closed");
}

TEST_F(XrayTransportTest, InvalidAddressesFailBeforeAnythingIsDispatched) {
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  for (const char* a : {"127.0.0.1:0", ":80", "127.0.0.1:65536", "127.0.0.1:", "no-port", "127.0.0.1:-1"}) {
    auto c = blockOn((*pair)->dialStream({}, a));
    ASSERT_FALSE(c) << a;
    EXPECT_EQ(c.error().text(), format("xray: invalid address %q", a));
  }
  auto [ctx, cancel] = withCancel(Context{});
  cancel();
  auto c = blockOn((*pair)->dialStream(ctx, "127.0.0.1:80"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), canceledError())) << c.error().text();
}

// Hostile documents end in an error (or a pair), never a crash; a failed
// build leaves no instance running.
TEST_F(XrayTransportTest, HostileDocumentsFailCleanly) {
  struct Case {
    std::string doc;
    std::string errPrefix;  // "" when the document builds
  } cases[] = {
      {R"({"config":"["})", "invalid xray config: "},
      {R"({"config":"[1,2]"})", "invalid xray config: "},
      {R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":70000,"users":[{"id":"x"}]}]}}]})",
       ""},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom"},{"tag":"a","protocol":"freedom"}]})", ""},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom","streamSettings":{"sockopt":{"dialerProxy":"a"}}}]})", ""},
      {R"({"outbounds":[]})", ""},
      {R"({"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"","port":0}]}}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    for (bool parseOnly : {true, false}) {
      size_t before = xrayLiveInstanceCount();
      auto pair = parse(c.doc, parseOnly);
      if (!pair && !c.errPrefix.empty()) {
        EXPECT_EQ(pair.error().text().rfind(c.errPrefix, 0), 0u) << pair.error().text();
      }
      blockOn(drainInstanceCloses());
      if (!pair || parseOnly) {
        EXPECT_EQ(xrayLiveInstanceCount(), parseOnly ? 0u : before);
      }
    }
    closeAbandonedInstance();
    blockOn(drainInstanceCloses());
    EXPECT_EQ(xrayLiveInstanceCount(), 0u);
  }
}

TEST_F(XrayTransportTest, TheCoreLogRefusalsRunOnWhatTheCoreLoads) {
  auto build = [](const std::string& doc, const std::string& own) {
    auto cfg = xray::loadConfig(doc);
    EXPECT_TRUE(cfg) << cfg.error().text();
    Error e = xrayLogRefusal(cfg->log, own);
    return e ? e.text() : std::string();
  };
  EXPECT_EQ(build(R"({"log":{"access":"/tmp/a.log"},"outbounds":[]})", ""),
            "xray config names an access-log file: refused, this client keeps the access log off");
  EXPECT_EQ(build(R"({"log":{"error":"/tmp/e.log"},"outbounds":[]})", "/var/log/own.log"),
            "xray config names an error-log file other than the client's own Debug log: refused");
  EXPECT_EQ(build(R"({"log":{"error":"/var/log/own.log","access":"none"},"outbounds":[]})", "/var/log/own.log"), "");
  // Through the build: refused, and nothing left running.
  auto b = blockOn(buildXrayInstance({}, R"({"log":{"access":"/tmp/a.log"},"outbounds":[{"protocol":"freedom"}]})", {},
                                     XrayBuildDeps{.setCoreLog = false}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "xray config names an access-log file: refused, this client keeps the access log off");
  EXPECT_EQ(xrayLiveInstanceCount(), 0u);
}

TEST_F(XrayTransportTest, TheSameDocumentWithin30sRidesTheRunningInstance) {
  setNativeDesktop(true);
  auto first = parse(kFreedom);
  ASSERT_TRUE(first) << first.error().text();
  CoreInstancePtr inst = retainedInstance();
  auto second = parse(kFreedom);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(coreReused());
  EXPECT_EQ(retainedInstance(), inst);
  EXPECT_EQ(xrayLiveInstanceCount(), 1u);
  // The slot was emptied by the take: a third parse builds again, as does
  // another post-quantum flag.
  auto third = parse(R"({"allowPQ":true,"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(coreReused());
  EXPECT_NE(retainedInstance(), inst);
  blockOn(drainInstanceCloses());
  EXPECT_EQ(xrayLiveInstanceCount(), 1u);
  EXPECT_NE(xrayReuseKey("{}", {"", true}), xrayReuseKey("{}", {"", false}));
  EXPECT_NE(xrayReuseKey("{}", {"ab", false}), xrayReuseKey("{}", {"", false}));
  EXPECT_EQ(xrayReuseKey("{}", {"ab", true}), std::string("xray\0{}\0chraw=ab\0pq=true", 24));
}

TEST_F(XrayTransportTest, DatagramsAtTheLimitGoAndAboveItFail) {
  t::UdpEcho echo;
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  auto pc = blockOn((*pair)->listenPacket({}));
  ASSERT_TRUE(pc) << pc.error().text();
  std::vector<uint8_t> big(8193, 7);
  auto tooBig = blockOn((*pc)->writeTo(big, echo.address()));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "xray: udp payload too large (8193 > 8192)");
  auto port0 = blockOn((*pc)->writeTo(span("x"), HostPort{"127.0.0.1", 0}));
  ASSERT_FALSE(port0);
  EXPECT_EQ(port0.error().text(), "xray: invalid udp destination 127.0.0.1:0");
  auto noHost = blockOn((*pc)->writeTo(span("x"), HostPort{"", 53}));
  ASSERT_FALSE(noHost);

  big.resize(8192);
  auto sent = blockOn((*pc)->writeTo(big, echo.address()));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 8192u);
  std::vector<uint8_t> reply(9000);
  (*pc)->setReadDeadline(Runtime::get().clock().now() + 10s);
  auto r = blockOn((*pc)->readFrom(reply));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, 8192u);
  EXPECT_EQ(r->second.port, echo.address().port);
  // A reply longer than the buffer is cut.
  ASSERT_TRUE(blockOn((*pc)->writeTo(span("0123456789"), echo.address())));
  std::vector<uint8_t> small(4);
  auto cut = blockOn((*pc)->readFrom(small));
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->first, 4u);
  EXPECT_EQ(std::string(small.begin(), small.end()), "0123");
  // A passed deadline is a timeout; after close, the closed error.
  (*pc)->setReadDeadline(Runtime::get().clock().now() - 1s);
  auto late = blockOn((*pc)->readFrom(reply));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), timeoutError()));
  (*pc)->close();
  auto after = blockOn((*pc)->writeTo(span("x"), echo.address()));
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), closedConnError()));
}

// The engine stops taking the upload: the write returns the timeout error
// after 30 s (of a virtual clock), the flow is closed and the outbound error
// logged once.
TEST_F(XrayTransportTest, AWriteTheEngineDoesNotTakeFor30sTimesOut) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  auto xt = transportOf(*pair);
  ASSERT_FALSE(xt->core()->instance()->outbounds()->addHandler(std::make_shared<StuckHandler>()));
  auto c = blockOn(xt->dialForced({}, "192.0.2.1:80", "stuck"));
  ASSERT_TRUE(c) << c.error().text();
  std::shared_ptr<StreamConn> conn(std::move(*c));
  std::promise<Result<size_t>> wrote;
  std::vector<uint8_t> mib(1 << 20, 1);
  asio::co_spawn(Runtime::get().executor(),
                 [](std::shared_ptr<StreamConn> c, std::vector<uint8_t>* b) -> Task<Result<size_t>> {
                   co_return co_await c->write(*b);
                 }(conn, &mib),
                 [&wrote](std::exception_ptr, Result<size_t> r) { wrote.set_value(std::move(r)); });
  drainLoop();
  auto fut = wrote.get_future();
  clock->advance(29s);
  drainLoop();
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "29 s is not a stall yet";
  clock->advance(1s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), timeoutError())) << r.error().text();
  auto again = blockOn(conn->write(span("x")));
  EXPECT_FALSE(again);
  std::string log = routeLogBuffer();
  EXPECT_NE(log.find("[xray] outbound error: upstream stopped accepting data for 30s (connection dropped to keep the "
                     "tunnel responsive)\n"),
            std::string::npos)
      << log;
}

// closeRead while the upload goes on: the echoed downlink is dropped, the
// upload arrives whole, and the server sees the end of the upload.
TEST_F(XrayTransportTest, CloseReadDiscardsTheDownlinkWhileTheUploadIsDelivered) {
  CountServer server(CountServer::Echo);
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  auto c = blockOn((*pair)->dialStream({}, server.address()));
  ASSERT_TRUE(c) << c.error().text();
  std::shared_ptr<StreamConn> conn(std::move(*c));
  ASSERT_FALSE(conn->closeRead());
  const size_t total = 6 << 20;  // well past every buffer on the way back
  Error e = blockOn([](std::shared_ptr<StreamConn> c, size_t total) -> Task<Error> {
    std::vector<uint8_t> chunk(64 * 1024, 0x5a);
    for (size_t sent = 0; sent < total; sent += chunk.size())
      if (Error e = co_await t::writeAll(c.get(), chunk)) co_return e;
    co_return co_await c->closeWrite();
  }(conn, total));
  ASSERT_FALSE(e) << e.text();
  auto fut = server.ended.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), total);
  conn->close();
}

// A server that accepts and never answers: a read with a deadline times
// out; close ends the flow on the server's side within the flush bounds.
TEST_F(XrayTransportTest, AFlowToASilentServerEndsOnClose) {
  CountServer server(CountServer::Silent);
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  auto c = blockOn((*pair)->dialStream({}, server.address()));
  ASSERT_TRUE(c) << c.error().text();
  std::shared_ptr<StreamConn> conn(std::move(*c));
  ASSERT_FALSE(blockOn(t::writeAll(conn.get(), span("hello?"))));
  ASSERT_EQ(server.accepted.get_future().wait_for(10s), std::future_status::ready);
  conn->setReadDeadline(Runtime::get().clock().now() + 200ms);
  std::vector<uint8_t> buf(16);
  auto r = blockOn(conn->read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), timeoutError())) << r.error().text();
  conn->close();
  auto fut = server.ended.get_future();
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 6u);
  auto after = blockOn(conn->read(buf));
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), eofError()));
}

TEST_F(XrayTransportTest, UDPThatRoutingNeverCarries) {
  struct Case {
    const char* doc;
    const char* reason;
  } cases[] = {
      {R"({"outbounds":[{"tag":"p","protocol":"freedom"},{"tag":"h","protocol":"blackhole"}],
           "routing":{"rules":[{"type":"field","network":"udp","outboundTag":"h"}]}})",
       "routing sends all UDP to the blackhole outbound \"h\""},
      {R"({"outbounds":[{"tag":"h","protocol":"blackhole"},{"tag":"p","protocol":"freedom"}],
           "routing":{"rules":[{"type":"field","network":"tcp","outboundTag":"p"}]}})",
       "no routing rule carries UDP and the default (first) outbound is a blackhole"},
      {R"({"outbounds":[{"tag":"h","protocol":"blackhole"},{"tag":"p","protocol":"freedom"}],
           "routing":{"rules":[{"type":"field","network":"udp","port":"53","outboundTag":"p"}]}})",
       ""},
      {R"({"outbounds":[{"tag":"p","protocol":"freedom"},{"tag":"h","protocol":"blackhole"}],
           "routing":{"rules":[{"type":"field","network":"udp","port":"443","outboundTag":"h"}]}})",
       ""},
      {R"({"outbounds":[{"tag":"p","protocol":"freedom"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto cfg = xray::loadConfig(c.doc);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(xrayUDPNeverCarried(*cfg), c.reason);
  }
  // Through the pair: the connectivity check's question.
  auto pair = parse(cases[0].doc);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(KnownUDPUnsupported((*pair)->packetListener), cases[0].reason);
}

TEST_F(XrayTransportTest, TrafficPolicyWrapsThePair) {
  t::UdpEcho echo;
  // blockQUIC: 443 vanishes, other datagrams go through.
  auto pair = parse(R"({"blockQUIC":"1","outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_NE(routeLogBuffer().find("] traffic policy: block-QUIC(udp:443)\n"), std::string::npos) << routeLogBuffer();
  auto pc = blockOn((*pair)->listenPacket({}));
  ASSERT_TRUE(pc);
  auto q = blockOn((*pc)->writeTo(span("quic"), HostPort{"127.0.0.1", 443}));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, 4u);
  ASSERT_TRUE(blockOn((*pc)->writeTo(span("dns"), echo.address())));
  std::vector<uint8_t> buf(64);
  (*pc)->setReadDeadline(Runtime::get().clock().now() + 10s);
  auto r = blockOn((*pc)->readFrom(buf));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->first), "dns");
  (*pc)->close();

  // blockUDP: the check learns it without sending.
  clearRouteLogBufferForTests();
  auto blocked = parse(R"({"blockUDP":true,"blockQUIC":true,"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(KnownUDPUnsupported((*blocked)->packetListener), kBlockUDPReason);
  EXPECT_NE(routeLogBuffer().find("] traffic policy: block-all-UDP\n"), std::string::npos) << routeLogBuffer();

  // bittorrentDirect without a "direct" outbound is switched off.
  clearRouteLogBufferForTests();
  auto noDirect = parse(R"({"bittorrentDirect":true,"outbounds":[{"tag":"proxy","protocol":"freedom"}]})");
  ASSERT_TRUE(noDirect);
  EXPECT_NE(routeLogBuffer().find("] [xray] bittorrentDirect ignored: the config has no outbound tagged \"direct\", so "
                                  "BitTorrent stays on the proxy\n"),
            std::string::npos)
      << routeLogBuffer();
  EXPECT_EQ(routeLogBuffer().find("traffic policy:"), std::string::npos);
}

// A peer handshake goes out through "direct"; a client that writes anything
// else goes through the proxy (here a blackhole, which never answers).
TEST_F(XrayTransportTest, BitTorrentDirectSendsThePeerHandshakeAroundTheProxy) {
  t::TcpEcho echo;
  auto pair = parse(R"({"bittorrentDirect":"true","outbounds":[{"tag":"proxy","protocol":"blackhole"},
                        {"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_NE(routeLogBuffer().find("] traffic policy: bittorrent-direct\n"), std::string::npos) << routeLogBuffer();
  std::string hs = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0');
  // As the tunnel's relay does: the dial request's context ends when the
  // dial returns, before the first write decides the real dial.
  auto got = blockOn([](TransportPairPtr p, std::string a, std::string msg) -> Task<Result<std::string>> {
    auto [req, cancel] = withCancel(Context{});
    auto c = co_await p->dialStream(req, a);
    cancel();
    if (!c) co_return fail(c.error());
    if (Error e = co_await t::writeAll(c->get(), span(msg))) co_return fail(e);
    auto back = co_await t::readExactly(c->get(), msg.size());
    (*c)->close();
    if (!back) co_return fail(back.error());
    co_return std::string(back->begin(), back->end());
  }(*pair, echo.address(), hs));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, hs);
  auto proxied = blockOn([](TransportPairPtr p, std::string a) -> Task<Result<size_t>> {
    auto c = co_await p->dialStream({}, a);
    if (!c) co_return fail(c.error());
    (void)co_await t::writeAll(c->get(), span("\x16\x03\x01 not a peer"));
    (*c)->setReadDeadline(Runtime::get().clock().now() + 300ms);
    std::vector<uint8_t> b(16);
    auto r = co_await (*c)->read(b);
    (*c)->close();
    co_return r;
  }(*pair, echo.address()));
  EXPECT_FALSE(proxied) << "the blackhole answered";
}

// Rebuilds: an epoch that moved on discards the build; a fresh instance
// that does not answer the probe is parked and adopted by a later
// same-configuration re-dial once it answers.
TEST_F(XrayTransportTest, RebuildChecksTheEpochAndParksAnInstanceThatDoesNotAnswer) {
  t::Http204 probe;
  setConnectivityCheckEndpoint({"127.0.0.1", probe.port(), "local"});
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  auto xt = transportOf(*pair);
  uint64_t epoch = currentConnEpoch();

  EXPECT_FALSE(blockOn(xt->rebuild("", epoch + 7)));
  EXPECT_NE(routeLogBuffer().find("[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial "
                                  "after disconnect)\n"),
            std::string::npos);
  blockOn(drainInstanceCloses());
  EXPECT_EQ(xrayLiveInstanceCount(), 1u);

  // A rebuild that answers replaces the instance; the old one is closed.
  auto before = xt->core();
  EXPECT_TRUE(blockOn(xt->rebuild("", epoch)));
  EXPECT_NE(xt->core(), before);
  EXPECT_EQ(retainedInstance(), std::static_pointer_cast<CoreInstance>(xt->core()));
  blockOn(drainInstanceCloses());
  EXPECT_EQ(xrayLiveInstanceCount(), 1u);

  // Fresh bytes whose exit does not answer are parked.
  probe.stop();
  std::string fresh = R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"b","protocol":"blackhole"}]})";
  EXPECT_FALSE(blockOn(xt->rebuild(fresh, epoch)));
  EXPECT_TRUE(xt->hasParked());
  EXPECT_NE(routeLogBuffer().find("[reconnect] xray instance rebuilt but the fresh exit did NOT answer a liveness "
                                  "probe — reporting the re-dial as failed so the supervisor escalates instead of "
                                  "trusting a dead instance\n"),
            std::string::npos);
  EXPECT_EQ(xt->currentConfig().find("\"b\""), std::string::npos) << "the last known good stays current";

  // It answers now: the same-configuration re-dial adopts it.
  ASSERT_TRUE(probe.start());
  auto running = xt->core();
  EXPECT_TRUE(blockOn(xt->rebuild("", epoch)));
  EXPECT_EQ(xt->core(), running) << "adopted, not rebuilt";
  EXPECT_FALSE(xt->hasParked());
  EXPECT_NE(xt->currentConfig().find("\"b\""), std::string::npos);
  EXPECT_NE(routeLogBuffer().find("[reconnect] xray: the parked fresh config IS the running instance AND that "
                                  "instance answers a liveness probe — adopting it as the last-known-good instead of "
                                  "reverting to the exit that was already declared dead\n"),
            std::string::npos);

  // A session that ended while building: the fresh instance is closed.
  closeAbandonedInstance();
  blockOn(drainInstanceCloses());
  EXPECT_FALSE(blockOn(xt->rebuild("", epoch)));
  EXPECT_NE(routeLogBuffer().find("[reconnect] xray re-dial ABORTED: the session was closed while the instance was "
                                  "building — the fresh instance was closed instead of being left running untracked\n"),
            std::string::npos);
  blockOn(drainInstanceCloses());
  EXPECT_EQ(xrayLiveInstanceCount(), 0u);
}

// Server names are looked up before the core sees the document: the
// address replaced, the name kept for TLS and the WebSocket host; an
// outbound that dials through another is left alone; a name that stops
// resolving keeps its last-known address.
TEST_F(XrayTransportTest, ServerNamesArePreResolvedWithTheirLastKnownAddressAsFallback) {
  auto doc = decodeJSONValue(R"({"outbounds":[
    {"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"edge.example","port":443,"users":[{"id":"u"}]}]},
     "streamSettings":{"network":"ws","security":"tls"}},
    {"tag":"b","protocol":"trojan","settings":{"servers":[{"address":"chained.example","port":443,"password":"p"}]},
     "streamSettings":{"security":"tls","tlsSettings":{"serverName":"sni.example"},"sockopt":{"dialerProxy":"a"}}},
    {"tag":"c","protocol":"shadowsocks","settings":{"servers":[{"address":"198.51.100.4","port":8388}]}}]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(xrayServerDomains(*doc), std::vector<std::string>{"edge.example"});
  std::vector<std::string> asked;
  bool answer = true;
  XrayLookup lookup = [&](Context, std::string name) -> Task<Result<std::vector<std::string>>> {
    asked.push_back(name);
    std::vector<std::string> a;
    if (answer) a = {"203.0.113.5", "2001:db8::5"};
    return [](std::vector<std::string> a) -> Task<Result<std::vector<std::string>>> { co_return a; }(a);
  };
  Json first = *doc;
  XrayResolveOutcome o = blockOn(xrayResolveServers({}, first, lookup));
  EXPECT_EQ(o.resolved, 1);
  const Json& a = first["outbounds"][0];
  EXPECT_EQ(a["settings"]["vnext"][0]["address"], "203.0.113.5");
  EXPECT_EQ(a["streamSettings"]["tlsSettings"]["serverName"], "edge.example");
  EXPECT_EQ(a["streamSettings"]["wsSettings"]["host"], "edge.example");
  EXPECT_EQ(first["outbounds"][1]["settings"]["servers"][0]["address"], "chained.example");
  EXPECT_EQ(first["outbounds"][1]["streamSettings"]["tlsSettings"]["serverName"], "sni.example");

  answer = false;
  Json second = *doc;
  o = blockOn(xrayResolveServers({}, second, lookup));
  EXPECT_EQ(o.reused, 1);
  EXPECT_EQ(second["outbounds"][0]["settings"]["vnext"][0]["address"], "203.0.113.5");
  xrayForgetResolved();
  Json third = *doc;
  o = blockOn(xrayResolveServers({}, third, lookup));
  EXPECT_EQ(o.unresolved, 1);
  EXPECT_EQ(third["outbounds"][0]["settings"]["vnext"][0]["address"], "edge.example");
  EXPECT_EQ(asked, (std::vector<std::string>{"edge.example", "edge.example", "edge.example"}));
}

// A peer that half-closes first (socat sends its greeting and shuts its
// side): the flow reads the greeting and the end, and its upload still
// reaches the peer afterwards, as the relay drives it (closeRead, writes,
// closeWrite).
TEST_F(XrayTransportTest, APeerThatHalfClosesFirstStillGetsTheUpload) {
  if (!t::haveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  t::TempDir dir;
  uint16_t port = t::freeTcpPort();
  t::writeFile(dir.file("greeting"), "greeting");
  // socat sends its standard input and shuts its side at the input's end,
  // then writes what it receives to its standard output.
  t::Child peer = t::Child::start({"sh", "-c",
                                   format("exec socat -t 20 TCP4-LISTEN:%d,bind=127.0.0.1,reuseaddr STDIO < %s > %s",
                                          port, dir.file("greeting"), dir.file("got"))},
                                  dir.file("socat.log"));
  ASSERT_TRUE(t::waitTcpBound("127.0.0.1", port)) << peer.log();
  auto pair = parse(kFreedom);
  ASSERT_TRUE(pair) << pair.error().text();
  auto down = blockOn([](TransportPairPtr p, std::string a) -> Task<Result<std::string>> {
    auto c = co_await p->dialStream({}, a);
    if (!c) co_return fail(c.error());
    std::shared_ptr<StreamConn> conn(std::move(*c));
    auto greeting = co_await t::readToEof(conn.get());
    if (!greeting) co_return fail(greeting.error());
    (void)conn->closeRead();
    if (Error e = co_await t::writeAll(conn.get(), span("uploaded after the peer's end"))) co_return fail(e);
    if (Error e = co_await conn->closeWrite()) co_return fail(e);
    conn->close();
    co_return std::string(greeting->begin(), greeting->end());
  }(*pair, format("127.0.0.1:%d", port)));
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ(*down, "greeting");
  // The peer's file is written by another process: only a look tells.
  EXPECT_TRUE(t::waitUntil([&] { return t::readFile(dir.file("got")) == "uploaded after the peer's end"; }, 10s))
      << t::readFile(dir.file("got")) << peer.log();
}

}  // namespace
}  // namespace lumarin::config
