#include "engines/proto/h2/h2_carrier.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/format.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/http_head.h"
#include "engines/proto/h2/h2_stream.h"

namespace lumarin::proto {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

// The stream of one connection. Both the reading and the writing side may
// need the server's bytes (data for one, window updates for the other):
// whoever needs them takes readMu_ and reads; the other waits for the
// progress signal that every processed input sends.
class H2Conn final : public StreamConn {
 public:
  H2Conn(StreamConnPtr inner, h2::RequestHead req, std::shared_ptr<DialTrace> trace)
      : inner_(std::move(inner)), core_(std::move(req)), trace_(std::move(trace)), progress_(Runtime::get().executor()) {
    progress_.expires_at(asio::steady_timer::time_point::max());
  }

  Task<Error> start() {
    auto guard = co_await writeMu_.lock();
    co_return co_await flushLocked();
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    if (buf.empty()) co_return 0;
    for (;;) {
      size_t n = core_.readData(buf);
      if (n > 0) {
        // Window updates for what was read.
        co_await flushIfFree();
        if (trace_) {
          DialTrace::mark(trace_->firstByteBack, Runtime::get().clock().now());
          trace_.reset();
        }
        co_return n;
      }
      if (closed_) co_return fail(closedConnError());
      if (const Error& e = core_.error()) co_return fail(e);
      if (core_.finished()) co_return fail(eofError());
      if (Error e = co_await awaitInput()) co_return fail(e);
    }
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    auto guard = co_await writeMu_.lock();
    if (ended_) co_return fail(errorf("h2: %w", closedConnError()));
    size_t done = 0;
    while (done < buf.size()) {
      if (const Error& e = core_.error()) co_return fail(e);
      size_t n = core_.queueData(buf.subspan(done));
      done += n;
      if (Error e = co_await flushLocked()) co_return fail(e);
      if (n == 0)
        if (Error e = co_await awaitInput()) co_return fail(e);
    }
    co_return done;
  }

  Task<Error> closeWrite() override {
    if (closed_) co_return closedConnError();
    auto guard = co_await writeMu_.lock();
    if (ended_) co_return Error{};
    ended_ = true;
    core_.endRequest();
    co_return co_await flushLocked();
  }
  Error closeRead() override { return inner_->closeRead(); }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    progress_.cancel();
    return inner_->close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }
  HostPort remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  // Reads and processes the server's next bytes, or waits for whoever is
  // reading them to do so.
  Task<Error> awaitInput() {
    if (readMu_.locked()) {
      co_await progress_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return closedConnError();
      co_return Error{};
    }
    auto guard = co_await readMu_.lock();
    if (rbuf_.size() < kReadBuffer) rbuf_.resize(kReadBuffer);
    auto r = co_await inner_->read(rbuf_);
    if (!r) {
      if (closed_) co_return closedConnError();
      core_.inputEnded(r.error());
    } else {
      core_.input(std::span<const uint8_t>(rbuf_).first(*r));
    }
    // Wake those who wait, and answer what the input asks for (settings
    // and ping acknowledgements, window updates).
    progress_.cancel();
    progress_.expires_at(asio::steady_timer::time_point::max());
    co_await flushIfFree();
    co_return Error{};
  }

  Task<Error> flushLocked() {
    for (;;) {
      out_.clear();
      core_.takeOutput(out_);
      if (out_.empty()) co_return Error{};
      auto w = co_await inner_->write(out_);
      if (!w) co_return w.error();
    }
  }
  // From the reading side: a busy writer flushes on its own.
  Task<void> flushIfFree() {
    if (writeMu_.locked()) co_return;
    auto guard = co_await writeMu_.lock();
    co_await flushLocked();
  }

  StreamConnPtr inner_;
  h2::H2Stream core_;
  std::shared_ptr<DialTrace> trace_;
  asio::steady_timer progress_;
  AsyncMutex readMu_, writeMu_;
  std::vector<uint8_t> rbuf_, out_;
  bool ended_ = false, closed_ = false;
};

struct H2Settings {
  H2Options opts;
};

Task<Result<StreamConnPtr>> openStream(StreamConnPtr raw, std::shared_ptr<const H2Settings> s,
                                       std::shared_ptr<DialTrace> trace) {
  h2::RequestHead req;
  req.method = s->opts.method;
  req.path = s->opts.path;
  req.headers = s->opts.headers;
  const auto& hosts = s->opts.hosts;
  if (!hosts.empty()) {
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    req.authority = hosts[r % hosts.size()];
  } else {
    req.authority = raw->remoteAddr().str();
  }
  auto conn = std::make_unique<H2Conn>(std::move(raw), std::move(req), std::move(trace));
  conn->setWriteDeadline(Runtime::get().clock().now() + s->opts.handshakeTimeout);
  if (Error e = co_await conn->start()) co_return fail(errorf("h2: %w", e));
  conn->setWriteDeadline(std::nullopt);
  co_return StreamConnPtr(std::move(conn));
}

Task<Result<StreamConnPtr>> connectH2(StreamEndpointPtr inner, std::shared_ptr<const H2Settings> s, Context ctx) {
  auto raw = co_await inner->connect(ctx);
  if (!raw) co_return fail(raw.error());
  std::shared_ptr<DialTrace> trace;
  if (const auto* t = ctx.value(kDialTrace)) trace = *t;
  co_return co_await withContext(ctx, openStream(std::move(*raw), s, std::move(trace)));
}

}  // namespace

Result<StreamEndpointPtr> newH2Carrier(StreamEndpointPtr inner, H2Options opts) {
  if (opts.path.empty()) opts.path = "/";
  if (!validRequestTarget(opts.path)) return fail(errorf("h2: invalid path %q", opts.path));
  if (!validHeaderName(opts.method)) return fail(errorf("h2: invalid method %q", opts.method));
  if (Error e = checkHeaders(opts.headers)) return fail(e);
  for (const auto& h : opts.hosts)
    if (h.empty() || !validHeaderValue(h) || h.find(' ') != std::string::npos) return fail(errorf("h2: invalid host %q", h));
  auto s = std::make_shared<const H2Settings>(H2Settings{std::move(opts)});
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{inner->info, [inner, s](Context ctx) { return connectH2(inner, s, std::move(ctx)); }});
}

}  // namespace lumarin::proto
