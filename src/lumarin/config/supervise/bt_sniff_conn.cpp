/*
 * Defers the choice between the proxy and the direct route until the application's first write: a
 * first write that starts with the BitTorrent handshake goes through the direct dial when one is
 * available, and any other goes through the proxy. A read that comes before any write waits
 * briefly for one, then dials the proxy marked client-silent. Deadlines and half-closes set before
 * the dial are remembered and applied to the real connection once it exists. The ready_ context is
 * cancelled when the dial settles or the connection closes first, releasing every waiting read and
 * write.
 */
#include "lumarin/config/supervise/bt_sniff_conn.h"

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "engines/proto/common/dial_marks.h"

namespace lumarin::config {

namespace {

constexpr char kHandshake[] = "\x13" "BitTorrent protocol";
constexpr size_t kHandshakeLen = 20;

class BtSniffConn final : public StreamConn {
 public:
  BtSniffConn(Context ctx, std::string address, StreamDialFn proxy, std::function<StreamDialFn()> direct)
      // The real dial happens after the dial request has returned (and its
      // context has ended): it keeps the request's values, not its end.
      : ctx_(withoutCancel(ctx)), address_(std::move(address)), proxy_(std::move(proxy)), direct_(std::move(direct)) {
    // ready_ serves as a one-shot signal: setReady_ cancels it, and waiters await its end.
    auto [ready, setReady] = withCancel(Context::background());
    ready_ = std::move(ready);
    setReady_ = std::move(setReady);
    if (auto hp = parseHostPort(address_)) remote_ = *hp;
  }
  ~BtSniffConn() override {
    if (conn_) conn_->close();
    // Signals ready so no read or write stays blocked after destruction.
    setReady_();
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (!dialed_) {
      co_await waitForFirstWrite();
      // A write may have started the dial during the wait; then the read only waits for ready.
      if (!dialed_) {
        dialed_ = true;
        co_await dial(proxy_, ctx_.withValue(proto::kClientSilent, true));
      }
    }
    if (!ready_.done()) co_await waitDone(ready_);
    if (!conn_) co_return fail(err_);
    co_return co_await conn_->read(buf);
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (!dialed_) {
      dialed_ = true;
      StreamDialFn via = proxy_;
      // Only the first write's buffer is inspected, so a handshake split across writes goes
      // through the proxy; a direct source that yields null also leaves the proxy.
      if (startsWithBitTorrentHandshake(buf) && direct_) {
        if (StreamDialFn d = direct_()) via = std::move(d);
      }
      co_await dial(via, ctx_);
    }
    if (!ready_.done()) co_await waitDone(ready_);
    if (!conn_) co_return fail(err_);
    co_return co_await conn_->write(buf);
  }

  Error close() override {
    if (closed_) return {};
    closed_ = true;
    // Closing before any dial means no dial ever happens, and later reads and writes fail with the
    // closed-connection error.
    if (!dialed_) {
      dialed_ = true;
      err_ = closedConnError();
      setReady_();
      return {};
    }
    // A dial still in flight closes what it gets.
    if (conn_) return conn_->close();
    return {};
  }

  Task<Error> closeWrite() override {
    if (conn_) co_return co_await conn_->closeWrite();
    // Remembered and applied by dial() once a connection exists.
    writeClosed_ = true;
    co_return Error();
  }
  Error closeRead() override {
    if (conn_) return conn_->closeRead();
    readClosed_ = true;
    return {};
  }

  void setReadDeadline(std::optional<TimePoint> t) override {
    readDeadline_ = t;
    if (conn_) conn_->setReadDeadline(t);
  }
  void setWriteDeadline(std::optional<TimePoint> t) override {
    writeDeadline_ = t;
    if (conn_) conn_->setWriteDeadline(t);
  }
  HostPort localAddr() const override { return conn_ ? conn_->localAddr() : HostPort{}; }
  HostPort remoteAddr() const override { return conn_ ? conn_->remoteAddr() : remote_; }

 private:
  // Until a write starts the dial, for at most 500 ms (less when the read
  // deadline comes sooner; not at all when it has passed).
  Task<void> waitForFirstWrite() {
    using namespace asio::experimental::awaitable_operators;
    TimePoint until = Runtime::get().clock().now() + kBtSniffReadWait;
    // With a read deadline 200 ms away, the wait ends at that deadline rather than at the full
    // read wait.
    if (readDeadline_ && *readDeadline_ < until) until = *readDeadline_;
    if (until <= Runtime::get().clock().now()) co_return;
    co_await (waitDone(ready_) || sleepUntil(until));
  }

  Task<void> dial(StreamDialFn via, Context ctx) {
    auto r = co_await via(std::move(ctx), address_);
    if (!r) {
      err_ = r.error();
    } else if (closed_) {
      (*r)->close();
      err_ = closedConnError();
    } else {
      conn_ = std::move(*r);
      // Deadlines and half-closes are applied before ready is signalled, so waiting reads and
      // writes see the configured connection.
      if (readDeadline_) conn_->setReadDeadline(readDeadline_);
      if (writeDeadline_) conn_->setWriteDeadline(writeDeadline_);
      if (readClosed_) conn_->closeRead();
      if (writeClosed_) co_await conn_->closeWrite();
    }
    setReady_();
  }

  Context ctx_;
  std::string address_;
  StreamDialFn proxy_;
  std::function<StreamDialFn()> direct_;
  HostPort remote_;
  bool dialed_ = false;
  bool closed_ = false;
  StreamConnPtr conn_;
  Error err_;
  Context ready_;
  CancelFunc setReady_;
  std::optional<TimePoint> readDeadline_, writeDeadline_;
  bool readClosed_ = false, writeClosed_ = false;
};

}  // namespace

bool startsWithBitTorrentHandshake(std::span<const uint8_t> data) {
  // Compares the first kHandshakeLen bytes with kHandshake; shorter data never matches.
  return data.size() >= kHandshakeLen && std::memcmp(data.data(), kHandshake, kHandshakeLen) == 0;
}

StreamConnPtr newBtSniffConn(Context ctx, std::string address, StreamDialFn proxyDial,
                             std::function<StreamDialFn()> directSource) {
  return std::make_unique<BtSniffConn>(std::move(ctx), std::move(address), std::move(proxyDial),
                                       std::move(directSource));
}

}  // namespace lumarin::config
