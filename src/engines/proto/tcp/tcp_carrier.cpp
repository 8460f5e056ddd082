#include "engines/proto/tcp/tcp_carrier.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/readable_wait.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/tcp/tcp_info.h"

namespace lumarin::proto {

namespace {

// A direct connection whose dial wants a trace: marks firstDataAcked once
// the kernel says so, looking at each read and write until then.
class TracedTcpConn final : public StreamConn, public ReadableWait {
 public:
  TracedTcpConn(StreamConnPtr inner, int fd, std::shared_ptr<DialTrace> trace)
      : inner_(std::move(inner)),
        readable_(dynamic_cast<ReadableWait*>(inner_.get())),
        fd_(fd),
        trace_(std::move(trace)) {}

  Task<Error> waitReadable() override {
    if (!readable_) co_return Error{};
    co_return co_await readable_->waitReadable();
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->read(buf);
    check();
    co_return r;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    auto r = co_await inner_->write(buf);
    check();
    co_return r;
  }
  Task<Error> closeWrite() override { return inner_->closeWrite(); }
  Error closeRead() override { return inner_->closeRead(); }
  Error close() override {
    closed_ = true;
    return inner_->close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }
  HostPort remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  void check() {
    if (!trace_ || closed_) return;
    if (trace_->firstDataAcked) {
      trace_.reset();
      return;
    }
    if (peerAckedData(fd_)) {
      DialTrace::mark(trace_->firstDataAcked, Runtime::get().clock().now());
      trace_.reset();
    }
  }

  StreamConnPtr inner_;
  ReadableWait* readable_;  // the inner connection's, when it offers one
  int fd_;
  std::shared_ptr<DialTrace> trace_;
  bool closed_ = false;
};

Error setUserTimeout(int fd, Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  unsigned int v = ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<unsigned int>(ms);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, sizeof v) != 0)
    return errorf("setsockopt TCP_USER_TIMEOUT: %w", systemError(errno));
  return {};
}

// The context's end during a connect, in the words and kinds of a dial.
Error dialContextError(const std::string& address, const Error& ctxErr) {
  if (ctxErr.sameAs(deadlineExceededError())) return errorf("dial tcp %s: %w", address, dialTimeoutError());
  return errorf("dial tcp %s: %w", address, dialCanceledError());
}

Task<Result<StreamConnPtr>> connectDirect(HostPort server, TcpCarrierOptions opts, Context ctx) {
  std::string address = server.str();
  Context dialCtx = ctx;
  CancelFunc cancel;
  if (opts.connectTimeout > Duration::zero())
    std::tie(dialCtx, cancel) = withTimeout(ctx, opts.connectTimeout, Runtime::get().clock());
  if (Error e = dialCtx.err()) co_return fail(dialContextError(address, e));

  // The socket that finally connects is the last one the controller saw.
  auto lastFd = std::make_shared<int>(-1);
  TcpDialOptions dopts;
  dopts.keepAlive = opts.keepAlive;
  dopts.control = [lastFd, userTimeout = opts.userTimeout, controller = opts.controller](int fd) -> Error {
    *lastFd = fd;
    if (userTimeout > Duration::zero())
      if (Error e = setUserTimeout(fd, userTimeout)) return e;
    if (controller) return controller(fd);
    return {};
  };
  auto conn = co_await dialTcp(dialCtx, address, std::move(dopts));
  if (cancel) cancel();
  if (!conn) {
    // A context that ended is the reason, whatever words the dial chose.
    if (Error e = dialCtx.err()) co_return fail(dialContextError(address, e));
    co_return fail(conn.error());
  }
  TimePoint now = Runtime::get().clock().now();
  std::shared_ptr<DialTrace> trace;
  if (const auto* t = ctx.value(kDialTrace); t && *t) {
    trace = *t;
    DialTrace::mark(trace->tcpConnected, now);
    if (trace->firstHop.empty()) trace->firstHop = address;
  }
  if (opts.onDial) opts.onDial(ctx, *lastFd, server);
  if (trace) co_return std::make_unique<TracedTcpConn>(std::move(*conn), *lastFd, std::move(trace));
  co_return std::move(*conn);
}

Task<Result<StreamConnPtr>> connectVia(HostPort server, StreamDialerPtr via, Context ctx) {
  auto conn = co_await via->dial(ctx, server.str());
  if (!conn) co_return fail(conn.error());
  if (DialTrace* t = dialTrace(ctx)) DialTrace::mark(t->chainFirstHopUp, Runtime::get().clock().now());
  co_return std::move(*conn);
}

}  // namespace

StreamEndpointPtr newTcpCarrier(HostPort server, TcpCarrierOptions opts) {
  if (opts.via) {
    ConnectionProviderInfo info{ConnType::Tunneled, opts.via->info.firstHop};
    return std::make_shared<const StreamEndpoint>(
        StreamEndpoint{info, [server, via = opts.via](Context ctx) { return connectVia(server, via, std::move(ctx)); }});
  }
  ConnectionProviderInfo info{ConnType::Direct, server.str()};
  return std::make_shared<const StreamEndpoint>(StreamEndpoint{
      info, [server, opts = std::move(opts)](Context ctx) { return connectDirect(server, opts, std::move(ctx)); }});
}

}  // namespace lumarin::proto
