#include "lumarin/tun2socks/udp_dns_probe.h"

#include <vector>

#include "base/async.h"
#include "base/format.h"
#include "platerrors/platform_error.h"

namespace lumarin::tun2socks {

namespace {
constexpr int kAttempts = 4;
constexpr Duration kAttemptTimeout = 2s;
constexpr size_t kReplyBuffer = 512;
}  // namespace

Task<Error> dnsProbeUDPCheck(PacketListenerPtr listener, HostPort resolver) {
  using namespace platerrors;
  auto pc = co_await listener->listenPacket(Context::background());
  if (!pc)
    co_return platformErrorAsError(makePlatformError(ProxyServerUDPUnsupported, "failed to listen for UDP packets",
                                                     nlohmann::json::object(), ToPlatformError(pc.error())));
  PacketConnPtr conn = std::move(*pc);
  const std::string want = resolver.str();
  std::vector<uint8_t> buf(kReplyBuffer);
  int nilAddrReads = 0;
  for (int i = 0; i < kAttempts; ++i) {
    conn->setDeadline(Runtime::get().clock().now() + kAttemptTimeout);
    auto sent = co_await conn->writeTo(kUDPProbeQuery, resolver);
    if (!sent) continue;
    auto got = co_await conn->readFrom(buf);
    if (!got) continue;
    if (got->second.host.empty()) {
      ++nilAddrReads;
      continue;
    }
    if (got->second.str() == want) {
      conn->close();
      co_return Error{};
    }
  }
  conn->close();
  co_return platformErrorAsError(makePlatformError(
      ProxyServerUDPUnsupported,
      format("UDP connectivity check timed out (nil-addr reads: %d of %d attempts)", nilAddrReads, kAttempts)));
}

}  // namespace lumarin::tun2socks
