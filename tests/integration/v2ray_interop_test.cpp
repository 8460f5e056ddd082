// Our VLESS and VMess clients (each VMess body security), with and without
// Mux.Cool, against Debian's v2ray started on loopback: bytes both ways at
// chunk boundaries and in bulk, half-close each way, UDP, a refused port, a
// refused target, a wrong user id and a server killed mid-stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/mux/mux_client.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/proto/vless/vless_dialer.h"
#include "engines/proto/vmess/vmess_dialer.h"
#include "engines/proto/websocket/ws_carrier.h"
#include "integration/v2ray_server.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::proto {
namespace {

namespace t = lumarin::testing;
using t::pattern;
using t::readExactly;
using t::readToEof;
using t::writeAll;

constexpr const char* kId = "6b2fb8a4-6f0e-4b8e-8a53-3b1f4c3d2e10";
// v2ray seals a reply datagram in one 2 KiB buffer with its length, tag and
// up to 63 bytes of padding: larger replies are dropped by the server.
constexpr size_t kLargestDatagram = 2048 - 2 - 16 - 63;

struct Variant {
  const char* name;
  const char* protocol;         // "vless" or "vmess"
  const char* security;         // VMess body security
  bool xray = false;            // the pinned xray-core instead of Debian's v2ray
  bool mux = false;             // sessions of a Mux.Cool client
  const char* carrier = "tcp";  // "tcp", "tls" or "wss" (WebSocket over TLS)
};

size_t carrierIndex(const Variant& v) {
  std::string c = v.carrier;
  return c == "tls" ? 1 : c == "wss" ? 2 : 0;
}

struct Dialers {
  StreamDialerPtr stream;
  PacketDialerPtr packet;
  PacketListenerPtr listener;
  MuxClientPtr mux;

  // Stops the mux client's carriers and drops everything on the loop.
  void reset() {
    blockOn([](Dialers d) -> Task<void> {
      if (d.mux) co_await d.mux->shutdown();
    }(std::move(*this)));
    *this = {};
  }
};

// The variant's carrier to a server at `server`: TCP, TLS with the test CA's
// certificate for "localhost", or WebSocket over that.
// (Every test starts from fresh runtime services: the fixtures trust the
// test CA in their SetUp.)
StreamEndpointPtr carrierFor(const Variant& v, const std::string& server) {
  StreamEndpointPtr ep = newTcpCarrier(*parseHostPort(server));
  if (carrierIndex(v) == 0) return ep;
  auto tls = newTlsCarrier(ep, {.serverName = "localhost"});
  EXPECT_TRUE(tls) << tls.error().text();
  if (carrierIndex(v) == 1) return *tls;
  auto ws = newWebSocketCarrier(*tls, {.host = "localhost", .path = "/wss"});
  EXPECT_TRUE(ws) << ws.error().text();
  return *ws;
}

Dialers dialersFor(const Variant& v, const std::string& server, const std::string& id = kId) {
  auto ep = carrierFor(v, server);
  bool vless = std::string(v.protocol) == "vless";
  VlessOptions lo{*parseUuid(id), {}};
  VmessOptions mo{*parseUuid(id), vless ? vmess::Security::None : *vmess::parseSecurity(v.security), {}, nullptr};
  if (v.mux) {
    auto client =
        std::make_shared<MuxClient>(vless ? newVlessMuxEndpoint(ep, lo) : newVmessMuxEndpoint(ep, mo), MuxOptions{});
    return {newMuxStreamDialer(client), newMuxPacketDialer(client), newMuxPacketListener(client), client};
  }
  if (vless) return {newVlessStreamDialer(ep, lo), newVlessPacketDialer(ep, lo), newVlessPacketListener(ep, lo)};
  return {newVmessStreamDialer(ep, mo), newVmessPacketDialer(ep, mo), newVmessPacketListener(ep, mo)};
}

const Variant kVariants[] = {
    {"vless", "vless", ""},
    {"vmess_aes", "vmess", "aes-128-gcm"},
    {"vmess_chacha", "vmess", "chacha20-poly1305"},
    {"vmess_none", "vmess", "none"},
    {"vmess_zero", "vmess", "zero"},
    {"vmess_auto", "vmess", "auto"},
    {"mux_vless", "vless", "", false, true},
    {"mux_vmess_aes", "vmess", "aes-128-gcm", false, true},
    {"mux_vmess_chacha", "vmess", "chacha20-poly1305", false, true},
    {"mux_vmess_none", "vmess", "none", false, true},
    {"mux_vmess_zero", "vmess", "zero", false, true},
    {"tls_vless", "vless", "", false, false, "tls"},
    {"tls_vmess_aes", "vmess", "aes-128-gcm", false, false, "tls"},
    {"wss_vless", "vless", "", false, false, "wss"},
    {"wss_vmess_chacha", "vmess", "chacha20-poly1305", false, false, "wss"},
    {"wss_mux_vmess_aes", "vmess", "aes-128-gcm", false, true, "wss"},
    {"xray_vless", "vless", "", true},
    {"xray_vmess_aes", "vmess", "aes-128-gcm", true},
    {"xray_vmess_zero", "vmess", "zero", true},
};

bool isVless(const Variant& v) { return std::string(v.protocol) == "vless"; }
bool isChunked(const Variant& v) {
  return !isVless(v) && vmess::bodyFormatFor(*vmess::parseSecurity(v.security)).chunked();
}

// A server with a VLESS inbound (0) and a VMess one (1). Timeouts: a
// connection whose one direction has ended lives on for a second; a
// handshake may take a second.
std::unique_ptr<t::V2rayServer> startServer(const std::string& program) {
  const t::TestCA& ca = t::TestCA::get();
  std::string tls =
      format(R"({"certificates":[{"certificateFile":%q,"keyFile":%q}]})", ca.serverCertFile, ca.serverKeyFile);
  std::string vless = format(R"({"clients":[{"id":%q}],"decryption":"none"})", kId);
  std::string vmess = format(R"({"clients":[{"id":%q,"alterId":0}]})", kId);
  std::string overTls = format(R"({"security":"tls","tlsSettings":%s})", tls);
  std::string overWss =
      format(R"({"network":"ws","wsSettings":{"path":"/wss"},"security":"tls","tlsSettings":%s})", tls);
  return std::make_unique<t::V2rayServer>(
      std::vector<t::V2rayServer::Inbound>{
          {"vless", vless},
          {"vmess", vmess},
          {"vless", vless, overTls},
          {"vmess", vmess, overTls},
          {"vless", vless, overWss},
          {"vmess", vmess, overWss},
      },
      R"({"handshake":1,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1})", program);
}

// The shared servers, started on first use; null when the program is missing.
t::V2rayServer* sharedServer(bool xray) {
  static std::unique_ptr<t::V2rayServer> v2ray, xrayServer;
  static bool triedV2ray = false, triedXray = false;
  if (xray) {
    if (!triedXray && !t::V2rayServer::xrayProgram().empty()) xrayServer = startServer(t::V2rayServer::xrayProgram());
    triedXray = true;
    return xrayServer.get();
  }
  if (!triedV2ray && t::haveProgram("v2ray")) v2ray = startServer("v2ray");
  triedV2ray = true;
  return v2ray.get();
}

// Inbounds: VLESS and VMess over TCP, then over TLS, then over WebSocket and TLS.
std::string addressFor(const t::V2rayServer& server, const Variant& v) {
  return server.address(2 * carrierIndex(v) + (isVless(v) ? 0 : 1));
}

class V2rayInterop : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
    server_ = sharedServer(GetParam().xray);
    if (!server_)
      GTEST_SKIP() << (GetParam().xray ? "the pinned xray-core could not be built (scripts/go_peer xray)"
                                       : "v2ray is not installed");
    ASSERT_TRUE(server_->ready()) << server_->log();
    dialers_ = dialersFor(GetParam(), serverAddress());
  }
  void TearDown() override { dialers_.reset(); }
  std::string serverAddress() const { return addressFor(*server_, GetParam()); }

  t::V2rayServer* server_ = nullptr;
  Dialers dialers_;
};

// The scenarios run for every variant at once.
class V2rayInteropAll : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem)); }
};

// Runs one scenario per variant at once (the slow ones wait for server
// timeouts) and returns each outcome by the variant's name.
template <class F>
std::map<std::string, Result<Error>> forEachVariant(F scenario, bool withXray = true) {
  std::vector<std::pair<std::string, std::future<Result<Error>>>> running;
  std::vector<Dialers> dialers;
  dialers.reserve(std::size(kVariants));
  for (const Variant& v : kVariants) {
    if (v.xray && !withXray) continue;
    t::V2rayServer* server = sharedServer(v.xray);
    if (!server || !server->ready()) continue;
    dialers.push_back(dialersFor(v, addressFor(*server, v)));
    running.emplace_back(
        v.name, asio::co_spawn(Runtime::get().executor(), scenario(v, dialers.back(), *server), asio::use_future));
  }
  std::map<std::string, Result<Error>> out;
  for (auto& [name, f] : running) out.emplace(name, f.get());
  for (auto& d : dialers) d.reset();
  return out;
}

// Sends data through the dialer to the echo while reading it back.
Task<Result<std::vector<uint8_t>>> echoThrough(StreamDialerPtr dialer, std::string target, std::vector<uint8_t> data) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = co_await dialer->dial(Context::background(), target);
  if (!conn) co_return fail(conn.error());
  (*conn)->setDeadline(Runtime::get().clock().now() + 30s);
  auto [werr, got] = co_await (writeAll(conn->get(), data) && readExactly(conn->get(), data.size()));
  if (werr) co_return fail(werr);
  co_return got;
}

TEST_P(V2rayInterop, BytesAtChunkBoundariesAndInBulk) {
  t::TcpEcho echo;
  for (size_t size : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{8} << 20}) {
    auto data = pattern(size, static_cast<uint32_t>(size));
    auto got = blockOn(echoThrough(dialers_.stream, echo.address(), data));
    ASSERT_TRUE(got) << size << ": " << got.error().text() << "\n" << server_->log();
    EXPECT_TRUE(*got == data) << "size " << size << ": got " << got->size() << " bytes";
  }
}

// A target that reads until the client's end, then answers with how many
// bytes came before it and closes.
class EndReporter {
 public:
  EndReporter() { tasks_.spawn(serve(this), "end reporter"); }
  ~EndReporter() { blockOn(tasks_.shutdown()); }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  static Task<void> serve(EndReporter* self) {
    auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto conn = makeTcpConn(std::move(sock));
    auto got = co_await readToEof(conn.get());
    if (!got) co_return;
    std::string report = "end after " + std::to_string(got->size());
    co_await conn->write({reinterpret_cast<const uint8_t*>(report.data()), report.size()});
    co_await conn->closeWrite();
  }
  asio::ip::tcp::acceptor acceptor_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  TaskGroup tasks_{"end reporter"};
};

// Neither v2ray 4.34 nor the pinned xray-core tells the target of a client's
// end. Where the protocol has an end of its own (VMess chunks, Mux.Cool End)
// the server ends the whole connection once the downlink has been idle for
// "downlinkOnly" (1 s here; "connIdle" is 300 s), which shows that it got our
// end: the echo of what was sent comes back whole, then the end, well before
// the deadline. VLESS and "zero" tell the server nothing (see their
// dialers): the echo comes back whole and later writes fail at our side.
TEST_F(V2rayInteropAll, ClientHalfClose) {
  t::TcpEcho echo;
  auto outcomes = forEachVariant([&echo](const Variant& v, Dialers d, const t::V2rayServer&) -> Task<Result<Error>> {
    auto conn = co_await d.stream->dial(Context::background(), echo.address());
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 15s);
    auto data = pattern(100000, 3);
    if (Error e = co_await writeAll(conn->get(), data)) co_return fail(e);
    if (Error e = co_await (*conn)->closeWrite()) co_return fail(e);
    auto echoed = co_await readExactly(conn->get(), data.size());
    if (!echoed) co_return fail(echoed.error());
    if (*echoed != data) co_return fail(Error::make("the echo differs"));
    if (!v.mux && !isChunked(v)) {
      auto late = co_await (*conn)->write(data);
      co_return late ? Error::make("a write after closeWrite went through") : late.error();
    }
    std::vector<uint8_t> buf(100);
    auto more = co_await (*conn)->read(buf);
    if (more) co_return fail(errorf("%d bytes after the echo", *more));
    co_return more.error();
  });
  if (outcomes.empty()) GTEST_SKIP() << "v2ray is not installed";
  for (const Variant& v : kVariants) {
    if (!outcomes.contains(v.name)) continue;
    const auto& got = outcomes.at(v.name);
    ASSERT_TRUE(got) << v.name << ": " << got.error().text();
    if (!v.mux && !isChunked(v)) {
      EXPECT_TRUE(is(*got, closedConnError())) << v.name << ": " << got->text();
      continue;
    }
    // The servers cut the connection without a VMess end chunk: an abrupt end,
    // which reads as an error, or an End from a Mux.Cool server.
    EXPECT_TRUE(got->sameAs(eofError()) || errorKind(*got) == ErrorKind::TransportClosed)
        << v.name << ": " << got->text();
    EXPECT_FALSE(is(*got, timeoutError())) << v.name << ": " << got->text();
  }
}

// A target that greets, half-closes, then reads until the client's end.
class HalfCloseTarget {
 public:
  explicit HalfCloseTarget(std::string greeting) : greeting_(std::move(greeting)) {
    tasks_.spawn(serve(this), "half-close target");
  }
  ~HalfCloseTarget() { blockOn(tasks_.shutdown()); }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  static Task<void> serve(HalfCloseTarget* self) {
    auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto conn = makeTcpConn(std::move(sock));
    std::span<const uint8_t> g(reinterpret_cast<const uint8_t*>(self->greeting_.data()), self->greeting_.size());
    if (!co_await conn->write(g)) co_return;
    co_await conn->closeWrite();
    co_await readToEof(conn.get());
  }

  std::string greeting_;
  asio::ip::tcp::acceptor acceptor_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  TaskGroup tasks_{"half-close target"};
};

// The target's end reaches us as a clean end after its bytes. (Neither
// server keeps the other direction open after it: they close the target's
// connection, so what we write later goes nowhere.)
TEST_P(V2rayInterop, TargetHalfCloseEndsTheDownlink) {
  HalfCloseTarget target("greeting then end");
  auto got = blockOn([](StreamDialerPtr d, std::string address) -> Task<Result<std::string>> {
    auto conn = co_await d->dial(Context::background(), address);
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
    // The target speaks first: the header goes alone.
    if (auto w = co_await (*conn)->write({}); !w) co_return fail(w.error());
    auto greeting = co_await readToEof(conn->get());
    if (!greeting) co_return fail(greeting.error());
    co_return std::string(greeting->begin(), greeting->end());
  }(dialers_.stream, target.address()));
  ASSERT_TRUE(got) << got.error().text() << "\n" << server_->log();
  EXPECT_EQ(*got, "greeting then end");
}

TEST_P(V2rayInterop, UdpDatagramsBothWays) {
  t::UdpEcho echo, echo2;
  auto r = blockOn([](Dialers d, HostPort a, HostPort b) -> Task<Result<bool>> {
    auto c = co_await d.packet->dial(Context::background(), a.str());
    if (!c) co_return fail(c.error());
    std::vector<uint8_t> buf(70000);
    for (size_t size : {size_t{1}, size_t{1400}, kLargestDatagram}) {
      auto data = pattern(size, static_cast<uint32_t>(size));
      if (auto w = co_await (*c)->write(data); !w) co_return fail(errorf("write %d: %w", size, w.error()));
      (*c)->setReadDeadline(Runtime::get().clock().now() + 10s);
      auto n = co_await (*c)->read(buf);
      if (!n) co_return fail(errorf("read %d: %w", size, n.error()));
      if (*n != size || !std::equal(data.begin(), data.end(), buf.begin()))
        co_return fail(errorf("a datagram of %d bytes came back as %d bytes", size, *n));
    }
    // Two destinations through one packet socket.
    auto pc = co_await d.listener->listenPacket(Context::background());
    if (!pc) co_return fail(pc.error());
    for (const HostPort& dst : {a, b, a}) {
      std::string msg = "to " + dst.str();
      auto w = co_await (*pc)->writeTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, dst);
      if (!w) co_return fail(w.error());
      (*pc)->setReadDeadline(Runtime::get().clock().now() + 10s);
      auto got = co_await (*pc)->readFrom(buf);
      if (!got) co_return fail(got.error());
      if (got->second != dst || std::string(buf.begin(), buf.begin() + got->first) != msg)
        co_return fail(
            errorf("reply %q from %s", std::string(buf.begin(), buf.begin() + got->first), got->second.str()));
    }
    co_return true;
  }(dialers_, echo.address(), echo2.address()));
  ASSERT_TRUE(r) << r.error().text() << "\n" << server_->log();
}

// A rejected id shows as a close without any response. So does an
// unreachable target through v2ray's VLESS (it answers only once the target
// has sent something), while its VMess answers and then cuts the stream
// (with "zero", which has no end chunk, that reads as a clean end). Through
// Mux.Cool the server ends an unreachable target's session with its error
// flag, and a rejected id fails the carrier. (xray-core answers at once, so
// there neither reads as a missing response: v2ray only.)
Task<Error> helloThenRead(StreamDialerPtr d, std::string target) {
  auto conn = co_await d->dial(Context::background(), target);
  if (!conn) co_return conn.error();
  (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
  std::string hello = "hello";
  if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); !w)
    co_return w.error();
  std::vector<uint8_t> buf(100);
  auto got = co_await (*conn)->read(buf);
  co_return got ? errorf("read %d bytes", *got) : got.error();
}

TEST_F(V2rayInteropAll, RefusedTargetAndWrongId) {
  t::TcpEcho echo;
  const std::string refusedTarget = "127.0.0.1:" + std::to_string(t::freeTcpPort());
  for (bool wrongId : {false, true}) {
    auto outcomes = forEachVariant(
        [&](const Variant& v, Dialers d, const t::V2rayServer& server) -> Task<Result<Error>> {
          if (!wrongId) co_return co_await helloThenRead(d.stream, refusedTarget);
          Dialers other = dialersFor(v, addressFor(server, v), "00000000-1111-2222-3333-444444444444");
          Error e = co_await helloThenRead(other.stream, echo.address());
          if (other.mux) co_await other.mux->shutdown();
          co_return e;
        },
        false);
    if (outcomes.empty()) GTEST_SKIP() << "v2ray is not installed";
    for (const Variant& v : kVariants) {
      if (v.xray) continue;
      const std::string noResponse =
          isVless(v) ? "vless: the server closed the connection without a response (user id rejected or target "
                       "unreachable)"
                     : "vmess: the server closed the connection without a response (user id rejected, or nothing "
                       "came from the target)";
      std::string want = noResponse;
      if (v.mux)
        want = wrongId ? "mux: " + noResponse : "mux: the server ended the session with an error";
      else if (!wrongId && !isVless(v))
        want = isChunked(v) ? "vmess: the stream ended without its end chunk: unexpected EOF" : "EOF";
      const auto& got = outcomes.at(v.name);
      ASSERT_TRUE(got) << v.name;
      EXPECT_EQ(got->text(), want) << v.name << (wrongId ? " wrong id" : " refused target");
      EXPECT_EQ(errorKind(*got), ErrorKind::TransportClosed) << v.name << ": " << got->text();
    }
  }
}

// Whether bytes continue the firehose's stream from offset `at`.
bool continuesPour(std::span<const uint8_t> got, size_t at) {
  static const auto unit = pattern(64 * 1024, 9);
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != unit[(at + i) % unit.size()]) return false;
  return true;
}

// A target that streams bytes until its connection fails.
class Firehose {
 public:
  Firehose() { tasks_.spawn(accept(this), "firehose"); }
  ~Firehose() { blockOn(tasks_.shutdown()); }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  static Task<void> accept(Firehose* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      self->tasks_.spawn(pour(makeTcpConn(std::move(sock))), "firehose conn");
    }
  }
  static Task<void> pour(StreamConnPtr c) {
    auto data = pattern(64 * 1024, 9);
    while (co_await c->write(data)) {
    }
  }
  asio::ip::tcp::acceptor acceptor_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  TaskGroup tasks_{"firehose"};
};

// A server killed in the middle of downloads: every read ends (no hang),
// after a prefix of what the target sent. VMess with chunks and Mux.Cool
// can tell the cut from an end and report an error; VLESS and "zero" have
// no end marker, so there the cut may read as the stream's end.
TEST_F(V2rayInteropAll, ServerKilledMidStream) {
  if (!t::haveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  auto server = startServer("v2ray");
  ASSERT_TRUE(server->ready()) << server->log();
  Firehose source;
  std::vector<Dialers> dialers;
  struct Flow {
    const Variant* v;
    StreamConnPtr conn;
    size_t offset;  // bytes read before the kill
  };
  std::vector<Flow> conns;
  for (const Variant& v : kVariants) {
    if (v.xray) continue;
    dialers.push_back(dialersFor(v, addressFor(*server, v)));
    auto conn = blockOn(dialers.back().stream->dial(Context::background(), source.address()));
    ASSERT_TRUE(conn) << v.name << ": " << conn.error().text();
    (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
    ASSERT_TRUE(blockOn((*conn)->write({}))) << v.name;
    // The stream flows before the kill.
    auto first = blockOn(readExactly(conn->get(), 256 * 1024));
    ASSERT_TRUE(first) << v.name << ": " << first.error().text();
    ASSERT_TRUE(continuesPour(*first, 0)) << v.name;
    conns.push_back({&v, std::move(*conn), first->size()});
  }
  ::kill(server->pid(), SIGKILL);
  for (auto& [v, conn, offset] : conns) {
    auto rest = blockOn(readToEof(conn.get()));
    if (rest) {
      EXPECT_TRUE(!v->mux && !isChunked(*v)) << v->name << ": a cut read as a clean end";
      EXPECT_TRUE(continuesPour(*rest, offset)) << v->name << ": bytes that the target did not send";
    } else {
      EXPECT_FALSE(is(rest.error(), timeoutError())) << v->name << " hung: " << rest.error().text();
      auto k = errorKind(rest.error());
      EXPECT_TRUE(k == ErrorKind::TransportClosed || k == ErrorKind::Reset) << v->name << ": " << rest.error().text();
    }
    blockOn([](StreamConnPtr c) -> Task<void> {
      c.reset();
      co_return;
    }(std::move(conn)));
  }
  for (auto& d : dialers) d.reset();
}

TEST_P(V2rayInterop, RefusedServerPortIsRefused) {
  auto d = dialersFor(GetParam(), "127.0.0.1:" + std::to_string(t::freeTcpPort()));
  auto conn = blockOn(d.stream->dial(Context::background(), "127.0.0.1:80"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(errorKind(conn.error()), ErrorKind::Refused) << conn.error().text();
}

// Answers each datagram from a second socket of its own: only a full-cone
// path brings such an answer back.
class ReplyFromElsewhere {
 public:
  ReplyFromElsewhere() { tasks_.spawn(serve(this), "reply from elsewhere"); }
  ~ReplyFromElsewhere() { blockOn(tasks_.shutdown()); }
  HostPort address() const { return {"127.0.0.1", in_.local_endpoint().port()}; }
  HostPort replier() const { return {"127.0.0.1", out_.local_endpoint().port()}; }

 private:
  static Task<void> serve(ReplyFromElsewhere* self) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] =
          co_await self->in_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await self->out_.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::udp::socket in_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::socket out_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  TaskGroup tasks_{"reply from elsewhere"};
};

// XUDP through xray-core: one session carries datagrams to two targets, and
// the replies (one from an address we never sent to) come back tagged with
// where they came from.
TEST_F(V2rayInteropAll, XudpThroughXray) {
  t::V2rayServer* server = sharedServer(true);
  if (!server) GTEST_SKIP() << "the pinned xray-core could not be built (scripts/go_peer xray)";
  ASSERT_TRUE(server->ready()) << server->log();
  t::UdpEcho echo;
  ReplyFromElsewhere elsewhere;
  for (const Variant& v : kVariants) {
    if (!v.xray) continue;
    Variant muxed = v;
    muxed.mux = true;
    Dialers d = dialersFor(muxed, addressFor(*server, v));
    auto listener = newMuxXudpPacketListener(d.mux);
    auto got = blockOn([](PacketListenerPtr l, HostPort a, HostPort b) -> Task<Result<std::vector<std::string>>> {
      auto pc = co_await l->listenPacket(Context::background());
      if (!pc) co_return fail(pc.error());
      std::vector<std::string> out;
      std::vector<uint8_t> buf(2048);
      for (const HostPort& dst : {a, b, a}) {
        std::string msg = "to " + dst.str();
        auto w = co_await (*pc)->writeTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, dst);
        if (!w) co_return fail(w.error());
        (*pc)->setReadDeadline(Runtime::get().clock().now() + 10s);
        auto r = co_await (*pc)->readFrom(buf);
        if (!r) co_return fail(r.error());
        out.push_back(std::string(buf.begin(), buf.begin() + r->first) + " from " + r->second.str());
      }
      co_return out;
    }(listener, echo.address(), elsewhere.address()));
    ASSERT_TRUE(got) << v.name << ": " << got.error().text() << "\n" << server->log();
    std::string a = echo.address().str(), b = elsewhere.address().str();
    EXPECT_EQ(*got,
              (std::vector<std::string>{"to " + a + " from " + a, "to " + b + " from " + elsewhere.replier().str(),
                                        "to " + a + " from " + a}))
        << v.name;
    listener.reset();
    d.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, V2rayInterop, ::testing::ValuesIn(kVariants),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lumarin::proto
