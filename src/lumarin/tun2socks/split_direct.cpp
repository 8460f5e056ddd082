#include "lumarin/tun2socks/split_direct.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "lumarin/tun2socks/tunnel_deps.h"

namespace lumarin::tun2socks {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

Error sysErr(const boost::system::error_code& ec) {
  return systemError(std::error_code(ec.value(), std::system_category()));
}

Task<Result<StreamConnPtr>> connectOne(tcp::endpoint ep) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  std::string text = toHostPort(ep).str();
  s.open(ep.protocol(), ec);
  if (ec) co_return fail(errorf("dial tcp %s: socket: %w", text, sysErr(ec)));
  if (Error e = applyDirectSocketSettings(s.native_handle())) co_return fail(errorf("dial tcp %s: %w", text, e));
  if (Error e = setSplitKeepAlive(s.native_handle())) co_return fail(errorf("dial tcp %s: %w", text, e));
  auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(errorf("dial tcp %s: connect: %w", text, sysErr(cec)));
  s.set_option(tcp::no_delay(true), ec);
  co_return makeTcpConn(std::move(s));
}

// The lookup and every attempt, in order, under ctx (which carries the
// dial's one deadline).
Task<Result<StreamConnPtr>> dialKeepAlive(Context ctx, std::string address) {
  auto hp = parseHostPort(address);
  if (!hp) co_return fail(errorf("dial tcp %s: %w", address, hp.error()));
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] =
      co_await resolver.async_resolve(hp->host, std::to_string(hp->port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(errorf("dial tcp %s: lookup %s: %w", address, hp->host, sysErr(ec)));
  Error first;
  for (const auto& entry : found) {
    if (ctx.err()) break;
    auto c = co_await connectOne(entry.endpoint());
    if (c) co_return c;
    if (!first) first = c.error();
  }
  if (Error e = ctx.err()) co_return fail(errorf("dial tcp %s: %w", address, netContextError(e)));
  co_return fail(first ? first : errorf("dial tcp %s: no address", address));
}

// One deadline over the lookup and all attempts together; the caller's
// context can only shorten it.
Task<Result<StreamConnPtr>> dialDirect(Context parent, std::string address) {
  auto [ctx, cancel] = withTimeout(parent, kSplitDialTimeout, Runtime::get().clock());
  auto r = co_await withContext(ctx, dialKeepAlive(ctx, address));
  cancel();
  if (!r && (r.error().sameAs(deadlineExceededError()) || r.error().sameAs(canceledError())))
    co_return fail(errorf("dial tcp %s: %w", address, netContextError(r.error())));
  co_return r;
}

Task<Result<PacketConnPtr>> listenIPv4() {
  udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return fail(errorf("listen udp4: %w", sysErr(ec)));
  if (Error e = applyDirectSocketSettings(s.native_handle())) co_return fail(errorf("listen udp4: %w", e));
  co_return makeUdpPacketConn(std::move(s));
}

}  // namespace

Error setSplitKeepAlive(int fd) {
  const int on = 1, idle = kSplitKeepAliveIdleSec, interval = kSplitKeepAliveIntervalSec,
            probes = kSplitKeepAliveProbes;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
    return errorf("setsockopt keep-alive: %w", systemError(errno));
  return {};
}

SplitDirectPaths newSplitDirectPaths() {
  SplitDirectPaths p;
  p.directTCP =
      std::make_shared<const StreamDialer>(StreamDialer{{ConnType::Direct, ""}, [](Context ctx, std::string address) {
                                                          return dialDirect(std::move(ctx), std::move(address));
                                                        }});
  p.listenDirect = std::make_shared<const PacketListener>(
      PacketListener{{ConnType::Direct, ""}, [](Context ctx) { return withContext(ctx, listenIPv4()); }});
  return p;
}

}  // namespace lumarin::tun2socks
