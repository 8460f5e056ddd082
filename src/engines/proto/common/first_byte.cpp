#include "engines/proto/common/first_byte.h"

#include "base/runtime.h"
#include "engines/proto/common/dial_trace.h"

namespace lumarin::proto {

namespace {

class FirstByteConn final : public StreamConn {
 public:
  FirstByteConn(StreamConnPtr inner, std::shared_ptr<DialTrace> trace) : inner_(std::move(inner)), trace_(std::move(trace)) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->read(buf);
    if (r && *r > 0 && trace_) {
      DialTrace::mark(trace_->firstByteBack, Runtime::get().clock().now());
      trace_.reset();
    }
    co_return r;
  }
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
  std::shared_ptr<DialTrace> trace_;
};

}  // namespace

StreamConnPtr withFirstByteTrace(StreamConnPtr conn, const Context& ctx) {
  const auto* t = ctx.value(kDialTrace);
  if (!t || !*t || (*t)->firstByteBack) return conn;
  return std::make_unique<FirstByteConn>(std::move(conn), *t);
}

}  // namespace lumarin::proto
