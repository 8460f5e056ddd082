#include "engines/xray/direct_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/xray/context_slots.h"

namespace lumarin::xray {

namespace {

using tcp = asio::ip::tcp;

Error sysErr(const boost::system::error_code& ec) { return systemError(std::error_code(ec.value(), std::system_category())); }

Task<Result<std::vector<asio::ip::address>>> resolveHost(std::string host, uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{ip};
  tcp::resolver res(co_await asio::this_coro::executor);
  auto [rec, results] = co_await res.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return fail(errorf("dial tcp: lookup %s: no such host", host));
  std::vector<asio::ip::address> out;
  for (const auto& r : results)
    if (std::find(out.begin(), out.end(), r.endpoint().address()) == out.end()) out.push_back(r.endpoint().address());
  co_return out;
}

Error prepare(tcp::socket& s, const asio::ip::address& a, const DirectTcpOptions& opts) {
  boost::system::error_code ec;
  s.open(a.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (ec) return sysErr(ec);
  int fd = s.native_handle();
  if (Error e = applyDirectSocketSettings(fd)) return e;
  if (opts.userTimeout > Duration::zero()) {
    unsigned ms = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.userTimeout).count());
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0)
      return errorf("setsockopt: %w", systemError(errno));
  }
  if (opts.hooks.socketController)
    if (Error e = opts.hooks.socketController(fd)) return e;
  return {};
}

Task<Result<StreamConnPtr>> dialImpl(Context ctx, HostPort server, DirectTcpOptions opts) {
  auto addrs = co_await resolveHost(server.host, server.port);
  if (!addrs) co_return fail(addrs.error());
  auto ex = co_await asio::this_coro::executor;
  Error first;
  for (const auto& a : *addrs) {
    tcp::endpoint ep(a, server.port);
    std::string epText = toHostPort(ep).str();
    tcp::socket s(ex);
    if (Error e = prepare(s, a, opts)) {
      if (!first) first = errorf("dial tcp %s: %w", epText, e);
      continue;
    }
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!first) first = errorf("dial tcp %s: connect: %w", epText, sysErr(ec));
      continue;
    }
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    if (opts.keepAlive) s.set_option(asio::socket_base::keep_alive(true), ignored);
    int fd = s.native_handle();
    if (auto* trace = proto::dialTrace(ctx)) {
      proto::DialTrace::mark(trace->tcpConnected, Runtime::get().clock().now());
      if (trace->firstHop.empty()) trace->firstHop = server.str();
    }
    if (const auto* slot = ctx.value(kCarrierSlot); slot && *slot) (*slot)->record(fd, server);
    if (opts.hooks.carrierDial) opts.hooks.carrierDial(ctx, fd, server);
    StreamConnPtr conn = makeTcpConn(std::move(s));
    if (opts.hooks.systemDialerWrapper) conn = opts.hooks.systemDialerWrapper(ctx, fd, std::move(conn));
    co_return conn;
  }
  co_return fail(first);
}

}  // namespace

Task<Result<StreamConnPtr>> dialDirectTcp(Context ctx, HostPort server, DirectTcpOptions opts) {
  std::string text = server.str();
  auto r = co_await withContext(ctx, dialImpl(ctx, std::move(server), std::move(opts)));
  if (!r && (r.error().sameAs(canceledError()) || r.error().sameAs(deadlineExceededError()))) {
    const Error& kind = r.error().sameAs(deadlineExceededError()) ? proto::dialTimeoutError() : proto::dialCanceledError();
    co_return fail(Error::wrap(format("dial tcp %s: %s", text, kind.text()), {kind, netContextError(r.error())}));
  }
  co_return r;
}

StreamEndpointPtr newDirectTcpEndpoint(HostPort server, DirectTcpOptions opts) {
  ConnectionProviderInfo info{ConnType::Direct, server.str()};
  return std::make_shared<const StreamEndpoint>(StreamEndpoint{
      info, [server = std::move(server), opts = std::move(opts)](Context ctx) { return dialDirectTcp(std::move(ctx), server, opts); }});
}

}  // namespace lumarin::xray
