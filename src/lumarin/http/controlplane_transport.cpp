#include "lumarin/http/controlplane_transport.h"

#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "lumarin/http/controlplane_tls.h"
#include "lumarin/http/h2_exchange.h"

namespace lumarin::http {

namespace {

// The TCP connection of one request. It closes itself when the request's
// context ends, so that a cancelled or timed-out request stops at once
// wherever it waits (handshake, HTTP/2 or HTTP/1.1 exchange): the TLS layer
// above does not pass cancellation down to its reads.
class RequestBoundConn final : public StreamConn {
 public:
  RequestBoundConn(StreamConnPtr inner, const Context& ctx)
      : inner_(std::move(inner)), live_(std::make_shared<StreamConn*>(inner_.get())) {
    if (!ctx.cancellable()) return;
    // The context may end on any thread; the close runs on the loop, and
    // only while this connection exists.
    std::weak_ptr<StreamConn*> weak = live_;
    auto ex = Runtime::get().executor();
    reg_ = ctx.onDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto p = weak.lock()) (*p)->close();
      });
    });
  }
  ~RequestBoundConn() override {
    reg_.release();
    live_.reset();
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { return inner_->write(buf); }
  Task<Error> closeWrite() override { return inner_->closeWrite(); }
  Error closeRead() override { return inner_->closeRead(); }
  Error close() override { return inner_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }
  HostPort remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  StreamConnPtr inner_;
  std::shared_ptr<StreamConn*> live_;
  Context::Registration reg_;
};

struct OneShot {
  std::mutex mu;
  StreamConnPtr conn;
  ~OneShot() {
    if (conn) conn->close();
  }
};

Task<Result<StreamConnPtr>> takeOneShot(std::shared_ptr<OneShot> st) {
  std::lock_guard lk(st->mu);
  if (!st->conn) co_return fail(Error::make("control-plane transport: one-shot connection already consumed"));
  co_return std::move(st->conn);
}

Task<Result<StreamConnPtr>> dialDirectLimited(Context ctx, std::string address, Duration limit) {
  auto [dctx, cancel] = withTimeout(ctx, limit, Runtime::get().clock());
  auto r = co_await dialTcp(dctx, std::move(address));
  cancel();
  co_return r;
}

// One request over HTTP/2 on conn, driven by the protocol core.
Task<Result<Response>> exchangeH2(StreamConn& conn, Request req, size_t maxBodyBytes) {
  H2Exchange ex(std::move(req), maxBodyBytes);
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    std::string out = ex.takeOutput();
    if (!out.empty()) {
      auto w = co_await conn.write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
      if (!w) ex.inputEnded(w.error());
    }
    if (ex.done()) break;
    auto r = co_await conn.read(buf);
    if (!r) {
      ex.inputEnded(r.error());
      break;
    }
    ex.input({buf.data(), *r});
  }
  co_return ex.result();
}

// HTTP/1.1 without keep-alive over whatever `dial` hands out.
Task<Result<Response>> exchangeH1(DialFunc dial, Context ctx, std::string address, Request req, size_t maxBodyBytes) {
  auto conn = co_await dial(ctx, std::move(address));
  if (!conn) co_return fail(conn.error());
  req.close = true;
  auto r = co_await exchangeHTTP1(**conn, std::move(req), maxBodyBytes);
  (*conn)->close();
  co_return r;
}

}  // namespace

ControlDialTarget controlDialTarget(const Url& u) {
  std::string host = u.hostname();
  std::string port = u.port().empty() ? "443" : u.port();
  return {joinHostPort(host, port), host};
}

DialFunc oneShotDial(StreamConnPtr conn) {
  auto st = std::make_shared<OneShot>();
  st->conn = std::move(conn);
  return [st](Context, std::string) { return takeOneShot(st); };
}

controlPlaneTransport::controlPlaneTransport(ControlPlaneTransportOptions opts) : opts_(std::move(opts)) {
  if (!opts_.plain) {
    TransportOptions t;
    t.dial = opts_.dial;
    t.maxBodyBytes = opts_.maxBodyBytes;
    opts_.plain = newTransport(std::move(t));
  }
}

Task<Result<std::unique_ptr<TlsConn>>> controlPlaneTransport::dialTLS(Context ctx, std::string address,
                                                                      std::string serverName) const {
  // Without a name there is nothing to check the certificate against.
  if (serverName.empty())
    co_return fail(Error::make("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  auto tlsCtx = ControlTlsContext::make();
  if (!tlsCtx) co_return fail(tlsCtx.error());
  auto raw = co_await opts_.dial(ctx, std::move(address));
  if (!raw) co_return fail(raw.error());
  StreamConnPtr conn = std::make_unique<RequestBoundConn>(std::move(*raw), ctx);
  conn->setDeadline(Runtime::get().clock().now() + opts_.handshakeTimeout);
  TlsClientOptions o;
  o.serverName = std::move(serverName);
  o.alpn = {"h2", "http/1.1"};
  o.sslContext = (*tlsCtx)->sslContext();
  // On failure tlsClient drops the connection, which closes the socket.
  auto tls = co_await tlsClient(std::move(conn), std::move(o));
  if (!tls) {
    if (Error e = (*tlsCtx)->chainError()) co_return fail(e);
    if (Error e = ctx.err()) co_return fail(e);
    co_return fail(tls.error());
  }
  (*tls)->setDeadline(std::nullopt);
  co_return std::move(*tls);
}

Task<Result<Response>> controlPlaneTransport::roundTrip(Context ctx, Request req) {
  if (req.url.String().empty()) co_return fail(Error::make("control-plane transport: request has no URL"));
  if (req.url.scheme != "https") co_return co_await opts_.plain->roundTrip(std::move(ctx), std::move(req));
  ControlDialTarget target = controlDialTarget(req.url);
  auto tls = co_await dialTLS(ctx, target.address, target.serverName);
  if (!tls) co_return fail(tls.error());
  Result<Response> r = fail(Error{});
  if ((*tls)->alpn() == "h2") {
    r = co_await exchangeH2(**tls, std::move(req), opts_.maxBodyBytes);
    (*tls)->close();
  } else {
    r = co_await exchangeH1(oneShotDial(std::move(*tls)), ctx, target.address, std::move(req), opts_.maxBodyBytes);
  }
  // A request stopped by its context failed because of it, whatever the
  // closed connection said.
  if (Error e = ctx.err()) {
    if (!r) co_return fail(e);
    if (r->bodyError) r->bodyError = e;
  }
  co_return r;
}

DialFunc directControlDial(Duration limit) {
  return [limit](Context ctx, std::string address) {
    return dialDirectLimited(std::move(ctx), std::move(address), limit);
  };
}

RoundTripperPtr newDirectControlPlaneTransport() {
  ControlPlaneTransportOptions o;
  o.dial = directControlDial();
  return std::make_shared<controlPlaneTransport>(std::move(o));
}

}  // namespace lumarin::http
