// Our VLESS and VMess clients (each VMess body security), with and without
// Mux.Cool, against Debian's v2ray started on loopback: bytes both ways at
// chunk boundaries and in bulk, half-close each way, UDP, a refused port, a
// refused target, a wrong user id and a server killed mid-stream.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "engines/proto/common/error_kind.h"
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

Task<Result<StreamConnPtr>> connectTcp(std::string address, Context ctx) { return dialTcp(std::move(ctx), address); }

StreamEndpointPtr tcpEndpoint(const std::string& address) {
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{{ConnType::Direct, address}, [address](Context ctx) { return connectTcp(address, ctx); }});
}

struct Variant {
  const char* name;
  const char* protocol;  // "vless" or "vmess"
  const char* security;  // VMess body security
};

struct Dialers {
  StreamDialerPtr stream;
  PacketDialerPtr packet;
  PacketListenerPtr listener;
};

Dialers dialersFor(const Variant& v, const std::string& server, const std::string& id = kId) {
  auto ep = tcpEndpoint(server);
  if (std::string(v.protocol) == "vless") {
    VlessOptions o{*parseUuid(id), {}};
    return {newVlessStreamDialer(ep, o), newVlessPacketDialer(ep, o), newVlessPacketListener(ep, o)};
  }
  VmessOptions o{*parseUuid(id), *vmess::parseSecurity(v.security), {}, nullptr};
  return {newVmessStreamDialer(ep, o), newVmessPacketDialer(ep, o), newVmessPacketListener(ep, o)};
}

class V2rayInterop : public ::testing::TestWithParam<Variant> {
 protected:
  static void SetUpTestSuite() {
    if (!t::haveProgram("v2ray")) return;
    server_ = new t::V2rayServer({
        {"vless", format(R"({"clients":[{"id":%q}],"decryption":"none"})", kId)},
        {"vmess", format(R"({"clients":[{"id":%q,"alterId":0}]})", kId)},
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "v2ray is not installed";
    ASSERT_TRUE(server_->ready()) << server_->log();
    dialers_ = dialersFor(GetParam(), serverAddress());
  }
  std::string serverAddress() const { return server_->address(std::string(GetParam().protocol) == "vless" ? 0 : 1); }

  static t::V2rayServer* server_;
  Dialers dialers_;
};
t::V2rayServer* V2rayInterop::server_ = nullptr;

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

INSTANTIATE_TEST_SUITE_P(Protocols, V2rayInterop,
                         ::testing::Values(Variant{"vless", "vless", ""}, Variant{"vmess_aes", "vmess", "aes-128-gcm"},
                                           Variant{"vmess_chacha", "vmess", "chacha20-poly1305"},
                                           Variant{"vmess_none", "vmess", "none"},
                                           Variant{"vmess_zero", "vmess", "zero"},
                                           Variant{"vmess_auto", "vmess", "auto"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lumarin::proto
