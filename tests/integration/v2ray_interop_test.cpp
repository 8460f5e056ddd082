// Our VLESS and VMess clients (each VMess body security), with and without
// Mux.Cool, against Debian's v2ray started on loopback: bytes both ways at
// chunk boundaries and in bulk, half-close each way, UDP, a refused port, a
// refused target, a wrong user id and a server killed mid-stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/task_group.h"
#include "base/direct.h"
#include "base/format.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/mux/mux_client.h"
#include "engines/proto/vless/vless_dialer.h"
#include "engines/proto/vmess/vmess_dialer.h"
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

Task<Result<StreamConnPtr>> connectTcp(std::string address, Context ctx) { return dialTcp(std::move(ctx), address); }

StreamEndpointPtr tcpEndpoint(const std::string& address) {
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{{ConnType::Direct, address}, [address](Context ctx) { return connectTcp(address, ctx); }});
}

struct Variant {
  const char* name;
  const char* protocol;  // "vless" or "vmess"
  const char* security;  // VMess body security
  bool xray = false;     // the pinned xray-core instead of Debian's v2ray
  bool mux = false;      // sessions of a Mux.Cool client
};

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

Dialers dialersFor(const Variant& v, const std::string& server, const std::string& id = kId) {
  auto ep = tcpEndpoint(server);
  bool vless = std::string(v.protocol) == "vless";
  VlessOptions lo{*parseUuid(id), {}};
  VmessOptions mo{*parseUuid(id), vless ? vmess::Security::None : *vmess::parseSecurity(v.security), {}, nullptr};
  if (v.mux) {
    auto client = std::make_shared<MuxClient>(vless ? newVlessMuxEndpoint(ep, lo) : newVmessMuxEndpoint(ep, mo),
                                              MuxOptions{});
    return {newMuxStreamDialer(client), newMuxPacketDialer(client), newMuxPacketListener(client), client};
  }
  if (vless) return {newVlessStreamDialer(ep, lo), newVlessPacketDialer(ep, lo), newVlessPacketListener(ep, lo)};
  return {newVmessStreamDialer(ep, mo), newVmessPacketDialer(ep, mo), newVmessPacketListener(ep, mo)};
}

class V2rayInterop : public ::testing::TestWithParam<Variant> {
 protected:
  static t::V2rayServer* start(const std::string& program) {
    return new t::V2rayServer(
        {
            {"vless", format(R"({"clients":[{"id":%q}],"decryption":"none"})", kId)},
            {"vmess", format(R"({"clients":[{"id":%q,"alterId":0}]})", kId)},
        },
        R"({"handshake":1,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1})", program);
  }
  static void TearDownTestSuite() {
    delete v2ray_;
    delete xray_;
    v2ray_ = xray_ = nullptr;
  }
  void SetUp() override {
    if (GetParam().xray) {
      if (!xray_ && !t::V2rayServer::xrayProgram().empty()) xray_ = start(t::V2rayServer::xrayProgram());
      server_ = xray_;
      if (!server_) GTEST_SKIP() << "the pinned xray-core could not be built (scripts/go_peer xray)";
    } else {
      if (!v2ray_ && t::haveProgram("v2ray")) v2ray_ = start("v2ray");
      server_ = v2ray_;
      if (!server_) GTEST_SKIP() << "v2ray is not installed";
    }
    ASSERT_TRUE(server_->ready()) << server_->log();
    dialers_ = dialersFor(GetParam(), serverAddress());
  }
  void TearDown() override { dialers_.reset(); }
  std::string serverAddress() const { return server_->address(std::string(GetParam().protocol) == "vless" ? 0 : 1); }

  static t::V2rayServer *v2ray_, *xray_;
  t::V2rayServer* server_ = nullptr;
  Dialers dialers_;
};
t::V2rayServer* V2rayInterop::v2ray_ = nullptr;
t::V2rayServer* V2rayInterop::xray_ = nullptr;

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
// end: they end the whole connection once the downlink has been idle for
// "downlinkOnly" (1 s here; "connIdle" is 300 s). So the end is seen to
// arrive by that: the echo of what was sent comes back whole, and the
// connection then ends within seconds, never running into the deadline.
TEST_P(V2rayInterop, ClientHalfCloseEndsTheUplink) {
  t::TcpEcho echo;
  auto got = blockOn([](StreamDialerPtr d, std::string address) -> Task<Result<Error>> {
    auto conn = co_await d->dial(Context::background(), address);
    if (!conn) co_return fail(conn.error());
    (*conn)->setDeadline(Runtime::get().clock().now() + 15s);
    auto data = pattern(100000, 3);
    if (Error e = co_await writeAll(conn->get(), data)) co_return fail(e);
    if (Error e = co_await (*conn)->closeWrite()) co_return fail(e);
    auto echoed = co_await readExactly(conn->get(), data.size());
    if (!echoed) co_return fail(echoed.error());
    if (*echoed != data) co_return fail(Error::make("the echo differs"));
    std::vector<uint8_t> buf(100);
    auto more = co_await (*conn)->read(buf);
    if (more) co_return fail(errorf("%d bytes after the echo", *more));
    co_return more.error();
  }(dialers_.stream, echo.address()));
  ASSERT_TRUE(got) << got.error().text() << "\n" << server_->log();
  // v2ray cuts the connection without a VMess end chunk: an abrupt end, which
  // reads as an error for the chunked securities and as EOF otherwise.
  EXPECT_TRUE(got->sameAs(eofError()) || errorKind(*got) == ErrorKind::TransportClosed) << got->text();
  EXPECT_FALSE(is(*got, timeoutError())) << got->text();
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
        co_return fail(errorf("reply %q from %s", std::string(buf.begin(), buf.begin() + got->first),
                              got->second.str()));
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
// flag, and a rejected id fails the carrier. xray-core answers at once, so
// there neither reads as a missing response.
TEST_P(V2rayInterop, RefusedTargetAndWrongId) {
  if (GetParam().xray) GTEST_SKIP() << "xray-core responds before it reaches the target";
  t::TcpEcho echo;
  const std::string protocol = GetParam().protocol;
  const std::string noResponse =
      protocol == "vless" ? "vless: the server closed the connection without a response (user id rejected or "
                            "target unreachable)"
                          : "vmess: the server closed the connection without a response (user id rejected, or "
                            "nothing came from the target)";
  std::string cutShort = "vmess: the stream ended without its end chunk: unexpected EOF";
  if (std::string(GetParam().security) == "zero") cutShort = "EOF";
  std::string refused = protocol == "vless" ? noResponse : cutShort, rejected = noResponse;
  if (GetParam().mux) {
    refused = "mux: the server ended the session with an error";
    rejected = "mux: " + noResponse;
  }
  Dialers wrongId = dialersFor(GetParam(), serverAddress(), "00000000-1111-2222-3333-444444444444");
  struct Case {
    const char* what;
    StreamDialerPtr dialer;
    std::string target, err;
  } cases[] = {
      {"refused target", dialers_.stream, "127.0.0.1:" + std::to_string(t::freeTcpPort()), refused},
      {"wrong id", wrongId.stream, echo.address(), rejected},
  };
  wrongId.stream = nullptr;
  for (const auto& c : cases) {
    auto err = blockOn([](StreamDialerPtr d, std::string target) -> Task<Error> {
      auto conn = co_await d->dial(Context::background(), target);
      if (!conn) co_return conn.error();
      (*conn)->setDeadline(Runtime::get().clock().now() + 20s);
      std::string hello = "hello";
      if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); !w)
        co_return w.error();
      std::vector<uint8_t> buf(100);
      auto got = co_await (*conn)->read(buf);
      co_return got ? errorf("read %d bytes", *got) : got.error();
    }(c.dialer, c.target));
    EXPECT_EQ(err.text(), c.err) << c.what;
    EXPECT_EQ(errorKind(err), ErrorKind::TransportClosed) << c.what << ": " << err.text();
  }
  wrongId.reset();
}

TEST_P(V2rayInterop, RefusedServerPortIsRefused) {
  auto d = dialersFor(GetParam(), "127.0.0.1:" + std::to_string(t::freeTcpPort()));
  auto conn = blockOn(d.stream->dial(Context::background(), "127.0.0.1:80"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(errorKind(conn.error()), ErrorKind::Refused) << conn.error().text();
}

INSTANTIATE_TEST_SUITE_P(Protocols, V2rayInterop,
                         ::testing::Values(Variant{"vless", "vless", ""}, Variant{"vmess_aes", "vmess", "aes-128-gcm"},
                                           Variant{"vmess_chacha", "vmess", "chacha20-poly1305"},
                                           Variant{"vmess_none", "vmess", "none"},
                                           Variant{"vmess_zero", "vmess", "zero"},
                                           Variant{"vmess_auto", "vmess", "auto"},
                                           Variant{"mux_vless", "vless", "", false, true},
                                           Variant{"mux_vmess_aes", "vmess", "aes-128-gcm", false, true},
                                           Variant{"mux_vmess_chacha", "vmess", "chacha20-poly1305", false, true},
                                           Variant{"mux_vmess_none", "vmess", "none", false, true},
                                           Variant{"mux_vmess_zero", "vmess", "zero", false, true},
                                           Variant{"xray_vless", "vless", "", true},
                                           Variant{"xray_vmess_aes", "vmess", "aes-128-gcm", true},
                                           Variant{"xray_vmess_zero", "vmess", "zero", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lumarin::proto
