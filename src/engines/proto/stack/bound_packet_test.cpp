#include "engines/proto/stack/bound_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "base/async.h"
#include "base/direct.h"
#include "support/servers.h"

namespace lumarin::proto {
namespace {

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A bound connection reads only its peer's datagrams: a stranger's datagram
// that arrives first is passed over, and the echo of what we sent is read.
Task<Result<std::string>> strangerThenEcho(HostPort echo) {
  auto dialer = packetDialerOver(newUdpListener());
  Context ctx;
  std::string address = echo.str();
  auto conn = co_await dialer->dial(ctx, address);
  if (!conn) co_return fail(conn.error());
  std::string ours = "127.0.0.1:" + std::to_string((*conn)->localAddr().port);
  auto stranger = co_await dialUdp(ctx, ours);
  if (!stranger) co_return fail(stranger.error());
  if (auto w = co_await (*stranger)->write(bytes("stranger")); !w) co_return fail(w.error());
  if (auto w = co_await (*conn)->write(bytes("ping")); !w) co_return fail(w.error());
  std::vector<uint8_t> buf(64);
  (*conn)->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(5));
  auto n = co_await (*conn)->read(buf);
  (*stranger)->close();
  (*conn)->close();
  if (!n) co_return fail(n.error());
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

TEST(BoundPacket, ReadsOnlyThePeersDatagrams) {
  testing::UdpEcho echo;
  auto got = blockOn(strangerThenEcho(echo.address()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "ping");
}

}  // namespace
}  // namespace lumarin::proto
