#include "base/direct.h"

#include <sys/socket.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/format.h"

namespace lumarin {

namespace {
std::mutex gSettingsMu;
DirectSocketSettings gSettings;

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const Error& operationCanceled() {
  static const Error e = Error::wrap("operation was canceled", {canceledError()});
  return e;
}
const Error& ioTimeout() {
  static const Error e = Error::wrap("i/o timeout", {timeoutError(), deadlineExceededError()});
  return e;
}

// Resolves host to addresses, IP literals without a lookup.
template <class Protocol>
Task<Result<std::vector<asio::ip::address>>> resolve(const char* net, std::string host, std::string port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{ip};
  if (host.empty()) co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
  typename Protocol::resolver res(co_await asio::this_coro::executor);
  auto [rec, results] = co_await res.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return fail(errorf("dial %s: lookup %s: no such host", net, host));
  std::vector<asio::ip::address> out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  co_return out;
}

template <class Protocol>
Error prepareSocket(typename Protocol::socket& s, const asio::ip::address& a) {
  boost::system::error_code ec;
  s.open(a.is_v4() ? Protocol::v4() : Protocol::v6(), ec);
  if (ec) return systemError(std::error_code(ec.value(), std::system_category()));
  return applyDirectSocketSettings(s.native_handle());
}

Task<Result<StreamConnPtr>> dialTcpImpl(std::string address, TcpDialOptions opts) {
  auto hp = splitHostPort(address);
  if (!hp) co_return fail(errorf("dial tcp %s: %w", address, hp.error()));
  auto port = parseHostPort(address);
  if (!port) co_return fail(errorf("dial tcp %s: %w", address, port.error()));
  auto addrs = co_await resolve<tcp>("tcp", hp->first, hp->second);
  if (!addrs) co_return fail(addrs.error());
  auto ex = co_await asio::this_coro::executor;
  Error first;
  for (const auto& a : *addrs) {
    tcp::endpoint ep(a, port->port);
    tcp::socket s(ex);
    std::string epText = toHostPort(ep).str();
    Error e = prepareSocket<tcp>(s, a);
    if (!e && opts.control) e = opts.control(s.native_handle());
    if (e) {
      if (!first) first = errorf("dial tcp %s: %w", epText, e);
      continue;
    }
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!first)
        first = errorf("dial tcp %s: connect: %w", epText, systemError(std::error_code(ec.value(), std::system_category())));
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    if (opts.keepAlive) s.set_option(asio::socket_base::keep_alive(true), ec);
    co_return makeTcpConn(std::move(s));
  }
  co_return fail(first);
}

Task<Result<ConnPtr>> dialUdpImpl(std::string address) {
  auto hp = splitHostPort(address);
  if (!hp) co_return fail(errorf("dial udp %s: %w", address, hp.error()));
  auto port = parseHostPort(address);
  if (!port) co_return fail(errorf("dial udp %s: %w", address, port.error()));
  auto addrs = co_await resolve<udp>("udp", hp->first, hp->second);
  if (!addrs) co_return fail(addrs.error());
  const auto& a = addrs->front();
  udp::endpoint ep(a, port->port);
  udp::socket s(co_await asio::this_coro::executor);
  if (Error e = prepareSocket<udp>(s, a)) co_return fail(errorf("dial udp %s: %w", toHostPort(ep).str(), e));
  boost::system::error_code ec;
  s.connect(ep, ec);
  if (ec)
    co_return fail(errorf("dial udp %s: connect: %w", toHostPort(ep).str(),
                          systemError(std::error_code(ec.value(), std::system_category()))));
  co_return makeConnectedUdpConn(std::move(s));
}

Task<Result<PacketConnPtr>> listenUdpImpl() {
  udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // A dual-stack socket where the system has IPv6, else IPv4 only.
  s.open(udp::v6(), ec);
  if (!ec) {
    s.set_option(asio::ip::v6_only(false), ec);
    s.bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec) s.close();
  }
  if (ec || !s.is_open()) {
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  }
  if (ec) co_return fail(errorf("listen udp: %w", systemError(std::error_code(ec.value(), std::system_category()))));
  if (Error e = applyDirectSocketSettings(s.native_handle())) co_return fail(errorf("listen udp: %w", e));
  co_return makeUdpPacketConn(std::move(s));
}

// Runs op under ctx; a context that ends first gives Go's net error for it.
template <class T>
Task<Result<T>> underContext(Context ctx, const char* net, std::string address, Task<Result<T>> op) {
  auto r = co_await withContext(ctx, std::move(op));
  if (!r && (r.error().sameAs(canceledError()) || r.error().sameAs(deadlineExceededError())))
    co_return fail(errorf("dial %s %s: %w", net, address, netContextError(r.error())));
  co_return r;
}

}  // namespace

Error netContextError(const Error& ctxErr) {
  return ctxErr.sameAs(deadlineExceededError()) ? ioTimeout() : operationCanceled();
}

void setDirectSocketSettings(DirectSocketSettings s) {
  std::lock_guard lk(gSettingsMu);
  gSettings = std::move(s);
}

DirectSocketSettings directSocketSettings() {
  std::lock_guard lk(gSettingsMu);
  return gSettings;
}

Task<Result<StreamConnPtr>> dialTcp(Context ctx, std::string address, TcpDialOptions opts) {
  return underContext<StreamConnPtr>(ctx, "tcp", address, dialTcpImpl(address, opts));
}

Task<Result<ConnPtr>> dialUdp(Context ctx, std::string address) {
  return underContext<ConnPtr>(ctx, "udp", address, dialUdpImpl(address));
}

Task<Result<PacketConnPtr>> listenUdp(Context ctx) { return withContext(ctx, listenUdpImpl()); }

StreamDialerPtr newTcpDialer(TcpDialOptions opts) {
  return std::make_shared<const StreamDialer>(StreamDialer{
      {ConnType::Direct, ""}, [opts](Context ctx, std::string address) { return dialTcp(std::move(ctx), std::move(address), opts); }});
}

PacketDialerPtr newUdpDialer() {
  return std::make_shared<const PacketDialer>(
      PacketDialer{{ConnType::Direct, ""}, [](Context ctx, std::string address) { return dialUdp(std::move(ctx), std::move(address)); }});
}

PacketListenerPtr newUdpListener() {
  return std::make_shared<const PacketListener>(
      PacketListener{{ConnType::Direct, ""}, [](Context ctx) { return listenUdp(std::move(ctx)); }});
}

}  // namespace lumarin
