// Our stream layers and simple proxy clients against real servers on
// loopback: v2ray (Trojan over TLS, WebSocket, WebSocket over TLS, early
// data, HTTP/2 over TLS; its SOCKS5 and HTTP inbounds), trojan, microsocks,
// tinyproxy, and a pinned xray-core for the HTTP upgrade layer. Every path
// carries 1 byte, the 16 KiB boundaries and 8 MiB both ways byte for byte,
// and half-closes in each direction; then the failures: a refused port, a
// refused target, wrong credentials, a server killed mid-stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "base/format.h"
#include "engines/proto/common/dial_marks.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/h2/h2_carrier.h"
#include "engines/proto/httpconnect/http_connect_dialer.h"
#include "engines/proto/httpupgrade/http_upgrade_carrier.h"
#include "engines/proto/socks5/socks5_dialer.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/proto/trojan/trojan_dialer.h"
#include "engines/proto/websocket/ws_carrier.h"
#include "engines/proto/shadowsocks/stream_dialer.h"
#include "integration/proxy_peers.h"
#include "integration/proxy_suite.h"
#include "integration/ss_server.h"
#include "integration/v2ray_server.h"
#include "support/servers.h"

namespace lumarin::proto {
namespace {

namespace t = lumarin::testing;
using namespace interop;
using t::pattern;
using t::readExactly;
using t::readToEof;
using t::writeAll;

[[maybe_unused]] const ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

// How a path's client is built, and which server must be up for it.
// What the server does with half-closes and wrong credentials.
enum class HalfClose { Relayed, EndsAll };
enum class WrongSecret {
  AuthRefused,   // the protocol says so: kind AuthRefused
  Closed,        // the server drops the connection: kind TransportClosed
  Fallback,      // the server hands the connection to its fallback site
};

struct PathSpec {
  const char* name;
  const char* needs;  // "v2ray", "trojan", "microsocks", "tinyproxy", "xray"
  std::function<StreamDialerPtr(Servers&, const std::string& password)> make;
  HalfClose ours;       // our half-close reaches the target, its answer comes back
  WrongSecret wrong;
};

TrojanOptions trojanOpts(const std::string& pw) {
  TrojanOptions o;
  o.password = pw;
  return o;
}

const PathSpec kPaths[] = {
    {"v2ray_trojan_tls", "v2ray",
     [](Servers& s, const std::string& pw) {
       return newTrojanStreamDialer(tlsOver(newTcpCarrier(loopback(s.p("trojan tls"))), {"http/1.1"}), trojanOpts(pw));
     },
     HalfClose::Relayed, WrongSecret::Closed},
    {"v2ray_trojan_ws", "v2ray",
     [](Servers& s, const std::string& pw) {
       return newTrojanStreamDialer(wsOver(newTcpCarrier(loopback(s.p("trojan ws"))), "/ws"), trojanOpts(pw));
     },
     HalfClose::EndsAll, WrongSecret::Closed},
    {"v2ray_trojan_wss", "v2ray",
     [](Servers& s, const std::string& pw) {
       return newTrojanStreamDialer(wsOver(tlsOver(newTcpCarrier(loopback(s.p("trojan wss"))), {"http/1.1"}), "/wss"),
                                    trojanOpts(pw));
     },
     HalfClose::EndsAll, WrongSecret::Closed},
    {"xray_trojan_ws_early_data", "xray",
     [](Servers& s, const std::string& pw) {
       return newTrojanStreamDialer(wsOver(newTcpCarrier(loopback(s.p("xray ws early"))), "/ed?ed=2048"),
                                    trojanOpts(pw));
     },
     HalfClose::EndsAll, WrongSecret::Closed},
    {"v2ray_trojan_h2", "v2ray",
     [](Servers& s, const std::string& pw) {
       H2Options h;
       h.hosts = {"localhost"};
       h.path = "/h2";
       auto e = newH2Carrier(tlsOver(newTcpCarrier(loopback(s.p("trojan h2"))), {"h2"}), h);
       EXPECT_TRUE(e) << e.error().text();
       return newTrojanStreamDialer(*e, trojanOpts(pw));
     },
     HalfClose::Relayed, WrongSecret::Closed},
    {"trojan_gfw_tls", "trojan",
     [](Servers& s, const std::string& pw) {
       return newTrojanStreamDialer(tlsOver(newTcpCarrier(loopback(s.p("trojan-gfw"))), {"http/1.1"}), trojanOpts(pw));
     },
     HalfClose::EndsAll, WrongSecret::Fallback},
    {"xray_trojan_httpupgrade", "xray",
     [](Servers& s, const std::string& pw) {
       HttpUpgradeOptions h;
       h.host = "localhost";
       h.path = "/up";
       auto e = newHttpUpgradeCarrier(newTcpCarrier(loopback(s.p("trojan httpupgrade"))), h);
       EXPECT_TRUE(e) << e.error().text();
       return newTrojanStreamDialer(*e, trojanOpts(pw));
     },
     HalfClose::Relayed, WrongSecret::Closed},
    {"microsocks_socks5", "microsocks",
     [](Servers& s, const std::string& pw) {
       Socks5Options o;
       o.username = kUser;
       o.password = pw;
       return newSocks5StreamDialer(newTcpCarrier(loopback(s.p("microsocks"))), o);
     },
     HalfClose::EndsAll, WrongSecret::AuthRefused},
    {"v2ray_socks5", "v2ray",
     [](Servers& s, const std::string& pw) {
       Socks5Options o;
       o.username = kUser;
       o.password = pw;
       return newSocks5StreamDialer(newTcpCarrier(loopback(s.p("v2ray socks"))), o);
     },
     HalfClose::Relayed, WrongSecret::AuthRefused},
    {"tinyproxy_http_connect", "tinyproxy",
     [](Servers& s, const std::string& pw) {
       HttpConnectOptions o;
       o.username = kUser;
       o.password = pw;
       return newHttpConnectStreamDialer(newTcpCarrier(loopback(s.p("tinyproxy"))), o);
     },
     HalfClose::EndsAll, WrongSecret::AuthRefused},
    {"v2ray_http_connect", "v2ray",
     [](Servers& s, const std::string& pw) {
       HttpConnectOptions o;
       o.username = kUser;
       o.password = pw;
       return newHttpConnectStreamDialer(newTcpCarrier(loopback(s.p("v2ray http"))), o);
     },
     HalfClose::Relayed, WrongSecret::AuthRefused},
};

std::string pathName(const ::testing::TestParamInfo<PathSpec>& p) { return p.param.name; }
void PrintTo(const PathSpec& p, std::ostream* os) { *os << p.name; }

class ProxyPath : public ::testing::TestWithParam<PathSpec> {
 protected:
  void SetUp() override {
    // Every test starts from fresh runtime services, the carriers' roots too.
    ASSERT_FALSE(addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
    Servers& s = Servers::get();
    std::string needs = GetParam().needs;
    t::ConfiguredServer* server = needs == "v2ray"        ? s.v2ray.get()
                                  : needs == "trojan"     ? s.trojan.get()
                                  : needs == "microsocks" ? s.microsocks.get()
                                  : needs == "tinyproxy"  ? s.tinyproxy.get()
                                                          : s.xray.get();
    if (needs == "xray" && !server) GTEST_SKIP() << "no xray-core peer: " << s.xrayMissing;
    ASSERT_TRUE(server) << needs << " is not installed (scripts/setup installs it)";
    ASSERT_TRUE(server->ready()) << server->log();
    dialer_ = GetParam().make(s, kPassword);
  }
  std::string serverLog() {
    Servers& s = Servers::get();
    std::string needs = GetParam().needs;
    auto* server = needs == "v2ray" ? s.v2ray.get() : needs == "trojan" ? s.trojan.get() : nullptr;
    return server ? server->log() : "";
  }
  StreamDialerPtr dialer_;
};

// Sends data to the echo and reads it back at the same time.
Task<Result<std::vector<uint8_t>>> echoBothWays(StreamDialerPtr dialer, std::string target, std::vector<uint8_t> data) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = co_await dialer->dial(Context::background(), target);
  if (!conn) co_return fail(conn.error());
  (*conn)->setDeadline(Runtime::get().clock().now() + 30s);
  auto [werr, got] = co_await (writeAll(conn->get(), data) && readExactly(conn->get(), data.size()));
  if (werr) co_return fail(errorf("write: %w", werr));
  if (!got) co_return fail(errorf("read: %w", got.error()));
  co_return *got;
}

TEST_P(ProxyPath, CarriesEveryBoundaryAndEightMebibytesBothWays) {
  t::TcpEcho echo;
  for (size_t size : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{8} << 20}) {
    auto data = pattern(size, static_cast<uint32_t>(size));
    auto got = blockOn(echoBothWays(dialer_, echo.address(), data));
    ASSERT_TRUE(got) << size << ": " << got.error().text() << "\n" << serverLog();
    ASSERT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data) << "size " << size;
  }
}

// Reads until the stream ends (or `enough` bytes came); the bytes and the
// end (nil for EOF).
Task<std::pair<std::vector<uint8_t>, Error>> readUntilEnd(StreamConn* c, size_t enough = SIZE_MAX) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(30000);
  while (got.size() < enough) {
    auto n = co_await c->read(buf);
    if (!n) co_return std::make_pair(std::move(got), n.error().sameAs(eofError()) ? Error{} : n.error());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return std::make_pair(std::move(got), Error{});
}

bool isPrefix(const std::vector<uint8_t>& p, const std::vector<uint8_t>& of) {
  return p.size() <= of.size() && std::equal(p.begin(), p.end(), of.begin());
}

// Our half-close first. A server that relays it lets the echo see the end
// only after everything we sent, and the echo's answer still reaches us; a
// server that ends the whole connection instead ends our reading too,
// promptly and with no byte we did not send.
TEST_P(ProxyPath, HalfCloseFromOurSide) {
  t::TcpEcho echo;
  auto data = pattern(100000, 7);
  auto r = blockOn([](StreamDialerPtr d, std::string target,
                      std::vector<uint8_t> data) -> Task<Result<std::pair<std::vector<uint8_t>, Error>>> {
    auto conn = co_await d->dial(Context::background(), target);
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
    if (Error e = co_await writeAll(conn->get(), data)) co_return fail(e);
    if (Error e = co_await (*conn)->closeWrite()) co_return fail(e);
    co_return co_await readUntilEnd(conn->get());
  }(dialer_, echo.address(), data));
  ASSERT_TRUE(r) << r.error().text();
  auto& [got, end] = *r;
  EXPECT_FALSE(is(end, timeoutError())) << end.text();
  if (GetParam().ours == HalfClose::Relayed) {
    EXPECT_FALSE(end) << end.text();
    EXPECT_TRUE(got == data) << got.size();
  } else {
    EXPECT_TRUE(isPrefix(got, data)) << got.size();
  }
}

// The target's half-close first: its bytes arrive whole and then the end;
// what we sent before reached it. (No server here keeps our direction open
// after the target's end: each ends the whole connection.)
TEST_P(ProxyPath, HalfCloseFromTheTarget) {
  t::HalfCloser target("hello", "greeting then FIN");
  auto got = blockOn([](StreamDialerPtr d, std::string target) -> Task<Result<std::string>> {
    auto conn = co_await d->dial(Context::background(), target);
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
    std::string hello = "hello";
    if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); !w)
      co_return fail(w.error());
    auto greeting = co_await readToEof(conn->get());
    if (!greeting) co_return fail(greeting.error());
    co_return std::string(greeting->begin(), greeting->end());
  }(dialer_, target.address()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "greeting then FIN");
  ASSERT_TRUE(target.waitDone(10s));
  EXPECT_EQ(target.received(), "hello");
}

// A wrong password or user: refused by the protocol where it can say so,
// otherwise a connection that ends (or the server's fallback site).
TEST_P(ProxyPath, WrongCredentials) {
  t::TcpEcho echo;
  auto wrong = GetParam().make(Servers::get(), "not-the-password");
  auto r = blockOn([](StreamDialerPtr d, std::string target) -> Task<std::pair<Error, std::string>> {
    auto conn = co_await d->dial(Context::background(), target);
    if (!conn) co_return std::make_pair(conn.error(), std::string());
    (*conn)->setDeadline(Runtime::get().clock().now() + 10s);
    std::string msg = "ping";
    if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}); !w)
      co_return std::make_pair(w.error(), std::string());
    // A fallback site's answer is enough; it may keep the connection.
    auto [got, end] = co_await readUntilEnd(conn->get(), 12);
    co_return std::make_pair(end ? end : eofError(), std::string(got.begin(), got.end()));
  }(wrong, echo.address()));
  auto& [err, got] = r;
  switch (GetParam().wrong) {
    case WrongSecret::AuthRefused:
      EXPECT_EQ(errorKind(err), ErrorKind::AuthRefused) << err.text();
      break;
    case WrongSecret::Closed:
      EXPECT_EQ(got, "");
      EXPECT_EQ(errorKind(err), ErrorKind::TransportClosed) << err.text();
      break;
    case WrongSecret::Fallback:
      // The fallback site answers our bytes as a web server would (and
      // keeps the connection, as the echo standing in for it does).
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
      return;
  }
  EXPECT_FALSE(is(err, timeoutError())) << err.text();
}

// A target port nobody listens on: the dial or the first read fails
// promptly, with no byte.
TEST_P(ProxyPath, RefusedTarget) {
  uint16_t closed = t::freeTcpPort();
  auto r = blockOn([](StreamDialerPtr d, std::string target) -> Task<std::pair<Error, size_t>> {
    auto conn = co_await d->dial(Context::background(), target);
    if (!conn) co_return std::make_pair(conn.error(), size_t{0});
    (*conn)->setDeadline(Runtime::get().clock().now() + 10s);
    std::string msg = "ping";
    if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}); !w)
      co_return std::make_pair(w.error(), size_t{0});
    auto [got, end] = co_await readUntilEnd(conn->get());
    co_return std::make_pair(end ? end : eofError(), got.size());
  }(dialer_, "127.0.0.1:" + std::to_string(closed)));
  EXPECT_EQ(r.second, 0u);
  ASSERT_TRUE(r.first);
  EXPECT_FALSE(is(r.first, timeoutError())) << r.first.text();
  // microsocks says why in its reply (v2ray answers success before it
  // connects, then ends the connection).
  if (std::string(GetParam().name) == "microsocks_socks5") {
    EXPECT_EQ(errorKind(r.first), ErrorKind::Refused) << r.first.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ProxyPath, ::testing::ValuesIn(kPaths), pathName);

}  // namespace
}  // namespace lumarin::proto

namespace lumarin::proto {
namespace {

class ProxyInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
    Servers& s = Servers::get();
    ASSERT_TRUE(s.v2ray) << "v2ray is not installed (scripts/setup installs it)";
    ASSERT_TRUE(s.v2ray->ready()) << s.v2ray->log();
  }
  StreamEndpointPtr trojanTls(TcpCarrierOptions tcp = {}) {
    return tlsOver(newTcpCarrier(loopback(Servers::get().p("trojan tls")), std::move(tcp)), {"http/1.1"});
  }
};

// Datagrams of 1 to 2000 bytes and back, through a packet socket (v2ray
// reads datagrams into 2 KiB buffers and cuts longer ones).
Task<Error> udpRoundTrips(PacketListenerPtr listener, HostPort target) {
  auto pc = co_await listener->listenPacket(Context::background());
  if (!pc) co_return pc.error();
  std::vector<uint8_t> buf(1 << 16);
  for (size_t size : {size_t{1}, size_t{1400}, size_t{2000}}) {
    auto data = pattern(size, static_cast<uint32_t>(size));
    if (auto w = co_await (*pc)->writeTo(data, target); !w) co_return errorf("write %d: %w", size, w.error());
    (*pc)->setReadDeadline(Runtime::get().clock().now() + 5s);
    auto r = co_await (*pc)->readFrom(buf);
    if (!r) co_return errorf("read %d: %w", size, r.error());
    if (r->second != target) co_return errorf("reply from %s", r->second.str());
    if (r->first != size || !std::equal(data.begin(), data.end(), buf.begin()))
      co_return errorf("datagram of %d bytes came back as %d different bytes", size, r->first);
  }
  co_return Error{};
}

TEST_F(ProxyInterop, TrojanUdpOverTls) {
  t::UdpEcho echo;
  TrojanOptions o;
  o.password = kPassword;
  Error e = blockOn(udpRoundTrips(newTrojanPacketListener(trojanTls(), o), echo.address()));
  EXPECT_FALSE(e) << e.text() << "\n" << Servers::get().v2ray->log();
  auto& gfw = Servers::get().trojan;
  ASSERT_TRUE(gfw && gfw->ready()) << "trojan is not installed (scripts/setup installs it)";
  e = blockOn(udpRoundTrips(
      newTrojanPacketListener(tlsOver(newTcpCarrier(loopback(Servers::get().p("trojan-gfw"))), {"http/1.1"}), o),
      echo.address()));
  EXPECT_FALSE(e) << e.text() << "\n" << gfw->log();
}

// SOCKS5 without authentication: we offer only "none".
TEST_F(ProxyInterop, Socks5WithoutAuthentication) {
  auto& open = Servers::get().microsocksOpen;
  ASSERT_TRUE(open && open->ready()) << "microsocks is not installed (scripts/setup installs it)";
  t::TcpEcho echo;
  auto data = pattern(1 << 20, 11);
  auto got = blockOn(echoBothWays(newSocks5StreamDialer(newTcpCarrier(loopback(Servers::get().p("microsocks open"))), {}),
                                  echo.address(), data));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == data);
}

TEST_F(ProxyInterop, Socks5UdpAssociate) {
  t::UdpEcho echo;
  Socks5Options o;
  o.username = kUser;
  o.password = kPassword;
  Error e = blockOn(udpRoundTrips(newSocks5PacketListener(newTcpCarrier(loopback(Servers::get().p("v2ray socks"))), o),
                                  echo.address()));
  EXPECT_FALSE(e) << e.text() << "\n" << Servers::get().v2ray->log();
}

// A UDP association lasts as long as its control connection: when the
// server goes away, a pending read ends with the association instead of
// waiting out its deadline.
TEST_F(ProxyInterop, Socks5UdpAssociationEndsWithTheServer) {
  t::V2rayServer v2({{"socks", format(R"({"auth":"password","accounts":[{"user":%q,"pass":%q}],"udp":true,"ip":"127.0.0.1"})",
                                      kUser, kPassword)}});
  ASSERT_TRUE(v2.ready()) << v2.log();
  t::UdpEcho echo;
  Socks5Options o;
  o.username = kUser;
  o.password = kPassword;
  auto listener = newSocks5PacketListener(newTcpCarrier(loopback(v2.port(0))), o);
  auto got = blockOn([](PacketListenerPtr l, HostPort target, t::V2rayServer* server) -> Task<Result<size_t>> {
    auto pc = co_await l->listenPacket(Context::background());
    if (!pc) co_return fail(pc.error());
    std::vector<uint8_t> buf(2048);
    auto data = pattern(100, 3);
    if (auto w = co_await (*pc)->writeTo(data, target); !w) co_return fail(w.error());
    (*pc)->setReadDeadline(Runtime::get().clock().now() + 20s);
    if (auto r = co_await (*pc)->readFrom(buf); !r) co_return fail(r.error());
    server->stop();  // by process id
    auto r = co_await (*pc)->readFrom(buf);
    if (!r) co_return fail(r.error());
    co_return r->first;
  }(listener, echo.address(), &v2));
  ASSERT_FALSE(got) << "read " << *got << " bytes after the server went";
  EXPECT_EQ(got.error().text(), "socks udp associate: the server closed the control connection");
}

// A dial with a trace: every layer stamps its step, in order, and the TCP
// carrier's hooks see the socket.
TEST_F(ProxyInterop, TraceAndHooksFollowTheDial) {
  t::TcpEcho echo;
  int controlled = -1, hooked = -1;
  HostPort hookedServer;
  TcpCarrierOptions tcp;
  tcp.userTimeout = 7s;
  tcp.controller = [&](int fd) -> Error {
    controlled = fd;
    return {};
  };
  tcp.onDial = [&](const Context& ctx, int fd, const HostPort& server) {
    hooked = fd;
    hookedServer = server;
    EXPECT_NE(dialTrace(ctx), nullptr);
  };
  TrojanOptions o;
  o.password = kPassword;
  auto dialer = newTrojanStreamDialer(trojanTls(tcp), o);
  auto trace = std::make_shared<DialTrace>();
  auto r = blockOn([](StreamDialerPtr d, std::string target, std::shared_ptr<DialTrace> trace) -> Task<Result<std::string>> {
    Context ctx = Context::background().withValue(kDialTrace, trace);
    auto conn = co_await d->dial(ctx, target);
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 10s);
    std::string msg = "traced";
    if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}); !w)
      co_return fail(w.error());
    auto got = co_await readExactly(conn->get(), msg.size());
    if (!got) co_return fail(got.error());
    co_return std::string(got->begin(), got->end());
  }(dialer, echo.address(), trace));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "traced");
  EXPECT_GE(controlled, 0);
  EXPECT_EQ(hooked, controlled);
  EXPECT_EQ(hookedServer, loopback(Servers::get().p("trojan tls")));
  EXPECT_EQ(trace->firstHop, loopback(Servers::get().p("trojan tls")).str());
  ASSERT_TRUE(trace->tcpConnected && trace->clientHelloSent && trace->serverHelloSeen && trace->firstByteBack);
  EXPECT_LE(*trace->tcpConnected, *trace->clientHelloSent);
  EXPECT_LE(*trace->clientHelloSent, *trace->serverHelloSeen);
  EXPECT_LE(*trace->serverHelloSeen, *trace->firstByteBack);
  // The echo answered, so the server acknowledged what we sent.
  EXPECT_TRUE(trace->firstDataAcked);
  EXPECT_FALSE(trace->chainFirstHopUp);
}

// A chain: Trojan over TLS whose TCP leg runs through a Shadowsocks outbound
// (ss-server), so two servers carry the stream.
TEST_F(ProxyInterop, TrojanChainedThroughShadowsocks) {
  if (!t::haveProgram("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  t::SsServer ss("chacha20-ietf-poly1305", "chain secret", false);
  ASSERT_TRUE(ss.ready()) << ss.log();
  t::TcpEcho echo;
  auto key = ss::newShadowsocksKey("chacha20-ietf-poly1305", "chain secret");
  ASSERT_TRUE(key);
  auto first = ss::newShadowsocksStreamDialer(newTcpCarrier(loopback(ss.port())), *key);
  TcpCarrierOptions via;
  via.via = first;
  TrojanOptions o;
  o.password = kPassword;
  auto dialer = newTrojanStreamDialer(trojanTls(via), o);
  EXPECT_EQ(dialer->info.firstHop, ss.address());
  EXPECT_EQ(dialer->info.connType, ConnType::Tunneled);
  auto trace = std::make_shared<DialTrace>();
  auto data = pattern(1 << 20, 3);
  auto got = blockOn([](StreamDialerPtr d, std::string target, std::vector<uint8_t> data,
                        std::shared_ptr<DialTrace> trace) -> Task<Result<std::vector<uint8_t>>> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await d->dial(Context::background().withValue(kDialTrace, trace), target);
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
    auto [werr, got] = co_await (writeAll(conn->get(), data) && readExactly(conn->get(), data.size()));
    if (werr) co_return fail(werr);
    co_return got;
  }(dialer, echo.address(), data, trace));
  ASSERT_TRUE(got) << got.error().text() << "\n" << ss.log();
  EXPECT_TRUE(*got == data);
  EXPECT_EQ(trace->firstHop, ss.address());
  ASSERT_TRUE(trace->tcpConnected && trace->chainFirstHopUp && trace->serverHelloSeen);
  EXPECT_LE(*trace->chainFirstHopUp, *trace->serverHelloSeen);
}

// A server-first target through Trojan: with the client-silent mark the
// request goes out at the dial, without the wait for a first write.
TEST_F(ProxyInterop, ClientSilentDialSendsTheRequestAtOnce) {
  t::TcpEcho greeter("220 ready\r\n");
  TrojanOptions o;
  o.password = kPassword;
  o.clientDataWait = 1h;  // would hold the request past the test's deadline
  auto dialer = newTrojanStreamDialer(trojanTls(), o);
  auto got = blockOn([](StreamDialerPtr d, std::string target) -> Task<Result<std::vector<uint8_t>>> {
    auto conn = co_await d->dial(Context::background().withValue(kClientSilent, true), target);
    if (!conn) co_return fail(conn.error());
    // Bounded here: without the mark the read would sit in the wait.
    co_return co_await withTimeout(10s, readExactly(conn->get(), 11));
  }(dialer, greeter.address()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "220 ready\r\n");
}

TEST_F(ProxyInterop, RefusedServerPortIsOfKindRefused) {
  uint16_t closed = t::freeTcpPort();
  TrojanOptions o;
  o.password = kPassword;
  auto dialer = newTrojanStreamDialer(tlsOver(newTcpCarrier(loopback(closed)), {}), o);
  auto r = blockOn(dialer->dial(Context::background(), "127.0.0.1:9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(errorKind(r.error()), ErrorKind::Refused);
  EXPECT_EQ(r.error().text(), format("dial tcp 127.0.0.1:%d: connect: connection refused", closed));
}

// A server that dies mid-stream ends our reads promptly (reset or end of
// stream), never with a hang and never with bytes that were not sent.
TEST_F(ProxyInterop, ServerKilledMidStream) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<t::ConfiguredServer>(uint16_t)> start;
  };
  std::string trojanIn = format(R"("protocol":"trojan","settings":{"clients":[{"password":%q}]})", kPassword);
  const Case cases[] = {
      {"v2ray", [&](uint16_t port) {
         return t::startV2ray(format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":%s}})",
                                     port, trojanIn, t::v2rayTlsSettings({"http/1.1"})),
                              {port});
       }},
      {"trojan", [&](uint16_t port) { return t::startTrojan(port, kPassword, t::freeTcpPort()); }},
  };
  for (const auto& c : cases) {
    if (!t::haveProgram(c.what)) continue;
    uint16_t port = t::freeTcpPort();
    auto server = c.start(port);
    ASSERT_TRUE(server->ready()) << c.what << ": " << server->log();
    t::TcpEcho echo;
    TrojanOptions o;
    o.password = kPassword;
    auto dialer = newTrojanStreamDialer(tlsOver(newTcpCarrier(loopback(port)), {"http/1.1"}), o);
    auto conn = blockOn(dialer->dial(Context::background(), echo.address()));
    ASSERT_TRUE(conn) << conn.error().text();
    auto data = pattern(64 * 1024, 1);
    auto first = blockOn([](StreamConn* c, std::vector<uint8_t> data) -> Task<Result<std::vector<uint8_t>>> {
      c->setDeadline(Runtime::get().clock().now() + 10s);
      if (Error e = co_await writeAll(c, data)) co_return fail(e);
      co_return co_await readExactly(c, data.size());
    }(conn->get(), data));
    ASSERT_TRUE(first) << c.what << ": " << first.error().text();
    server->stop();
    auto [rest, end] = blockOn(readUntilEnd(conn->get()));
    EXPECT_TRUE(rest.empty()) << c.what;
    EXPECT_FALSE(is(end, timeoutError())) << c.what << ": " << end.text();
    ErrorKind k = errorKind(end ? end : eofError());
    EXPECT_TRUE(k == ErrorKind::Reset || k == ErrorKind::TransportClosed) << c.what << ": " << end.text();
    blockOn([](StreamConnPtr c) -> Task<void> {
      c.reset();
      co_return;
    }(std::move(*conn)));
  }
}

}  // namespace
}  // namespace lumarin::proto
