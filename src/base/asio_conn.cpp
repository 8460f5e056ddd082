#include "base/asio_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/direct.h"
#include "base/format.h"
#include "base/readable_wait.h"
#include "base/runtime.h"

namespace lumarin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

HostPort toHostPort(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string(), port};
  return {a.to_string(), port};
}

Error applyDirectSocketSettings(int fd) {
  DirectSocketSettings s = directSocketSettings();
  if (s.fwmark != 0) {
    uint32_t mark = s.fwmark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return errorf("setsockopt: %w", systemError(errno));
  }
  if (!s.bindDevice.empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, s.bindDevice.data(),
                     static_cast<socklen_t>(s.bindDevice.size())) != 0)
      return errorf("setsockopt: %w", systemError(errno));
  }
  return {};
}

namespace {

// Go's *net.OpError text: "read tcp 127.0.0.1:5->127.0.0.1:6: connection reset by peer".
Error opError(const char* op, const char* net, const HostPort& local, const HostPort& remote, const Error& cause) {
  std::string addrs = remote.host.empty() ? local.str() : (local.host.empty() ? remote.str() : local.str() + "->" + remote.str());
  return errorf("%s %s %s: %w", op, net, addrs, cause);
}

Error codeError(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return closedConnError();
  return systemError(std::error_code(ec.value(), std::system_category()));
}

// Arms a deadline for one operation: at the deadline the operation is
// cancelled and `fired` records that it was the deadline. A cancellation of
// the awaiting coroutine (a context that ended, the losing side of a race)
// is passed on to the operation too, so that it ends promptly.
struct OpDeadline {
  struct Shared {
    asio::cancellation_signal sig;
    bool fired = false;
  };
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  std::shared_ptr<TimerHandle> timer;
  asio::cancellation_slot parent;

  OpDeadline(std::optional<TimePoint> dl, asio::cancellation_slot parentSlot) : parent(parentSlot) {
    if (parent.is_connected()) parent.assign([s = sh](asio::cancellation_type t) { s->sig.emit(t); });
    if (!dl) return;
    // Terminal: a composed write (async_write) lets no other kind through,
    // and a stalled write would outlive its deadline.
    timer = Runtime::get().clock().callAt(*dl, [s = sh] {
      s->fired = true;
      s->sig.emit(asio::cancellation_type::terminal);
    });
  }
  ~OpDeadline() {
    if (timer) timer->cancel();
    if (parent.is_connected()) parent.clear();
  }
  auto token() { return asio::bind_cancellation_slot(sh->sig.slot(), asio::as_tuple(asio::use_awaitable)); }
  static bool passed(std::optional<TimePoint> dl) { return dl && Runtime::get().clock().now() >= *dl; }
};

template <class Socket>
class SocketBase {
 protected:
  explicit SocketBase(Socket s) : sock_(std::move(s)) {}

  Error closeSocket() {
    if (closed_) return {};
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
    return {};
  }
  // The error of a finished operation.
  Error finish(const char* op, const char* net, const boost::system::error_code& ec, const OpDeadline& d,
               const HostPort& remote) {
    Error cause = d.sh->fired ? timeoutError() : (closed_ ? closedConnError() : codeError(ec));
    return opError(op, net, local_, remote, cause);
  }

  Socket sock_;
  bool closed_ = false;
  HostPort local_, remote_;
  std::optional<TimePoint> readDeadline_, writeDeadline_;
};

class TcpConn final : public StreamConn, public ReadableWait, SocketBase<tcp::socket> {
 public:
  explicit TcpConn(tcp::socket s) : SocketBase(std::move(s)) {
    boost::system::error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = toHostPort(l);
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = toHostPort(r);
  }
  ~TcpConn() override { closeSocket(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(opError("read", "tcp", local_, remote_, closedConnError()));
    if (OpDeadline::passed(readDeadline_)) co_return fail(opError("read", "tcp", local_, remote_, timeoutError()));
    if (buf.empty()) co_return 0;
    OpDeadline d(readDeadline_, (co_await asio::this_coro::cancellation_state).slot());
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), d.token());
    if (n > 0) co_return n;
    if (ec == asio::error::eof && !closed_) co_return fail(eofError());
    if (!ec) co_return fail(eofError());
    co_return fail(finish("read", "tcp", ec, d, remote_));
  }

  Task<Error> waitReadable() override {
    if (closed_) co_return opError("read", "tcp", local_, remote_, closedConnError());
    if (OpDeadline::passed(readDeadline_)) co_return opError("read", "tcp", local_, remote_, timeoutError());
    OpDeadline d(readDeadline_, (co_await asio::this_coro::cancellation_state).slot());
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, d.token());
    if (!ec) co_return Error{};
    co_return finish("read", "tcp", ec, d, remote_);
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(opError("write", "tcp", local_, remote_, closedConnError()));
    if (OpDeadline::passed(writeDeadline_)) co_return fail(opError("write", "tcp", local_, remote_, timeoutError()));
    OpDeadline d(writeDeadline_, (co_await asio::this_coro::cancellation_state).slot());
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()), d.token());
    if (ec) co_return fail(finish("write", "tcp", ec, d, remote_));
    co_return n;
  }

  Task<Error> closeWrite() override {
    if (closed_) co_return opError("shutdown", "tcp", local_, remote_, closedConnError());
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return opError("shutdown", "tcp", local_, remote_, codeError(ec));
    co_return Error{};
  }
  Error closeRead() override {
    if (closed_) return opError("shutdown", "tcp", local_, remote_, closedConnError());
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_receive, ec);
    if (ec) return opError("shutdown", "tcp", local_, remote_, codeError(ec));
    return {};
  }
  Error close() override { return closeSocket(); }
  void setReadDeadline(std::optional<TimePoint> t) override { readDeadline_ = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { writeDeadline_ = t; }
  HostPort localAddr() const override { return local_; }
  HostPort remoteAddr() const override { return remote_; }
};

class UdpConn final : public Conn, SocketBase<udp::socket> {
 public:
  explicit UdpConn(udp::socket s) : SocketBase(std::move(s)) {
    boost::system::error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = toHostPort(l);
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = toHostPort(r);
  }
  ~UdpConn() override { closeSocket(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(opError("read", "udp", local_, remote_, closedConnError()));
    if (OpDeadline::passed(readDeadline_)) co_return fail(opError("read", "udp", local_, remote_, timeoutError()));
    OpDeadline d(readDeadline_, (co_await asio::this_coro::cancellation_state).slot());
    auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()), d.token());
    if (ec) co_return fail(finish("read", "udp", ec, d, remote_));
    co_return n;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(opError("write", "udp", local_, remote_, closedConnError()));
    if (OpDeadline::passed(writeDeadline_)) co_return fail(opError("write", "udp", local_, remote_, timeoutError()));
    OpDeadline d(writeDeadline_, (co_await asio::this_coro::cancellation_state).slot());
    auto [ec, n] = co_await sock_.async_send(asio::buffer(buf.data(), buf.size()), d.token());
    if (ec) co_return fail(finish("write", "udp", ec, d, remote_));
    co_return n;
  }
  Error close() override { return closeSocket(); }
  void setReadDeadline(std::optional<TimePoint> t) override { readDeadline_ = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { writeDeadline_ = t; }
  HostPort localAddr() const override { return local_; }
  HostPort remoteAddr() const override { return remote_; }
};

class UdpPacketConn final : public PacketConn, SocketBase<udp::socket> {
 public:
  explicit UdpPacketConn(udp::socket s) : SocketBase(std::move(s)) {
    boost::system::error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) {
      local_ = toHostPort(l);
      v6_ = l.address().is_v6();
    }
  }
  ~UdpPacketConn() override { closeSocket(); }

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(opError("read", "udp", local_, {}, closedConnError()));
    if (OpDeadline::passed(readDeadline_)) co_return fail(opError("read", "udp", local_, {}, timeoutError()));
    OpDeadline d(readDeadline_, (co_await asio::this_coro::cancellation_state).slot());
    udp::endpoint from;
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, d.token());
    if (ec) co_return fail(finish("read", "udp", ec, d, {}));
    co_return std::make_pair(n, toHostPort(from));
  }

  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    if (closed_) co_return fail(opError("write", "udp", local_, dst, closedConnError()));
    boost::system::error_code aec;
    auto addr = asio::ip::make_address(dst.host, aec);
    if (aec) {
      // Names are resolved here so that callers may write to host:port.
      udp::resolver res(sock_.get_executor());
      auto [rec, results] = co_await res.async_resolve(dst.host, std::to_string(dst.port), asio::as_tuple(asio::use_awaitable));
      if (rec || results.empty())
        co_return fail(errorf("write udp %s: lookup %s: no such host", local_.str(), dst.host));
      addr = results.begin()->endpoint().address();
      for (auto& r : results)
        if (r.endpoint().address().is_v4()) {
          addr = r.endpoint().address();
          break;
        }
    }
    if (v6_ && addr.is_v4()) addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
    if (!v6_ && addr.is_v6()) co_return fail(opError("write", "udp", local_, dst, systemError(EAFNOSUPPORT)));
    if (OpDeadline::passed(writeDeadline_)) co_return fail(opError("write", "udp", local_, dst, timeoutError()));
    OpDeadline d(writeDeadline_, (co_await asio::this_coro::cancellation_state).slot());
    auto [ec, n] = co_await sock_.async_send_to(asio::buffer(buf.data(), buf.size()), udp::endpoint(addr, dst.port), d.token());
    if (ec) co_return fail(finish("write", "udp", ec, d, dst));
    co_return n;
  }
  Error close() override { return closeSocket(); }
  void setReadDeadline(std::optional<TimePoint> t) override { readDeadline_ = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { writeDeadline_ = t; }
  HostPort localAddr() const override { return local_; }

 private:
  bool v6_ = false;
};

}  // namespace

StreamConnPtr makeTcpConn(tcp::socket sock) { return std::make_unique<TcpConn>(std::move(sock)); }
ConnPtr makeConnectedUdpConn(udp::socket sock) { return std::make_unique<UdpConn>(std::move(sock)); }
PacketConnPtr makeUdpPacketConn(udp::socket sock) { return std::make_unique<UdpPacketConn>(std::move(sock)); }

}  // namespace lumarin
