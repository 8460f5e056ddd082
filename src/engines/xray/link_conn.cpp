#include "engines/xray/link_conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"

namespace lumarin::xray {

namespace {

Error deadlineError(const char* op) { return Error::wrap(std::string(op) + ": i/o timeout", {timeoutError()}); }

class LinkConn final : public StreamConn {
 public:
  LinkConn(Link link, HostPort remote) : link_(std::move(link)), remote_(std::move(remote)) {}
  ~LinkConn() override { close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    while (idx_ >= pending_.size()) {
      if (closed_ || readClosed_) co_return fail(closedConnError());
      idx_ = 0;
      Error e = co_await readLink();
      if (e) co_return fail(e);
    }
    size_t n = 0;
    while (n < buf.size() && idx_ < pending_.size()) {
      Buffer& b = *pending_[idx_];
      size_t take = std::min(buf.size() - n, b.size());
      std::memcpy(buf.data() + n, b.bytes().data(), take);
      b.advance(take);
      n += take;
      if (b.empty()) pending_[idx_++].reset();
    }
    co_return n;
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_ || writeClosed_) co_return fail(closedConnError());
    if (buf.empty()) co_return 0;
    Error e;
    if (writeDeadline_) {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (link_.writer->write(copyToBuffers(buf)) || sleepUntil(*writeDeadline_));
      e = r.index() == 0 ? std::get<0>(r) : deadlineError("write");
    } else {
      e = co_await link_.writer->write(copyToBuffers(buf));
    }
    if (e) co_return fail(e);
    co_return buf.size();
  }

  Task<Error> closeWrite() override {
    writeClosed_ = true;
    link_.writer->close();
    co_return Error{};
  }

  Error closeRead() override {
    if (readClosed_) return {};
    readClosed_ = true;
    pending_.clear();
    link_.reader->discard();
    return {};
  }

  Error close() override {
    if (closed_) return {};
    closed_ = true;
    link_.writer->close();
    link_.reader->interrupt(closedConnError());
    return {};
  }

  void setReadDeadline(std::optional<TimePoint> t) override { readDeadline_ = t; }
  void setWriteDeadline(std::optional<TimePoint> t) override { writeDeadline_ = t; }
  HostPort localAddr() const override { return {}; }
  HostPort remoteAddr() const override { return remote_; }

 private:
  // Refills pending_ (kept allocated between reads).
  Task<Error> readLink() {
    if (!readDeadline_) co_return co_await link_.reader->readInto(pending_);
    using namespace asio::experimental::awaitable_operators;
    TimePoint dl = *readDeadline_;
    if (Runtime::get().clock().now() >= dl) co_return deadlineError("read");
    auto r = co_await (link_.reader->readInto(pending_) || sleepUntil(dl));
    if (r.index() == 0) co_return std::get<0>(r);
    co_return deadlineError("read");
  }

  Link link_;
  HostPort remote_;
  MultiBuffer pending_;
  size_t idx_ = 0;
  bool closed_ = false, readClosed_ = false, writeClosed_ = false;
  std::optional<TimePoint> readDeadline_, writeDeadline_;
};

}  // namespace

StreamConnPtr newLinkConn(Link link, HostPort remote) { return std::make_unique<LinkConn>(std::move(link), std::move(remote)); }

}  // namespace lumarin::xray
