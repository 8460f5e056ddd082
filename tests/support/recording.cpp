#include "support/recording.h"

#include "base/async.h"
#include "base/direct.h"

namespace lumarin::testing {

namespace {

class RecordingConn final : public StreamConn {
 public:
  RecordingConn(StreamConnPtr inner, Recorded rec) : inner_(std::move(inner)), rec_(std::move(rec)) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto n = co_await inner_->read(buf);
    if (n) rec_->insert(rec_->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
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
  Recorded rec_;
};

Task<Result<StreamConnPtr>> connectRecording(StreamEndpointPtr inner, Recorded rec, Context ctx) {
  auto c = co_await inner->connect(std::move(ctx));
  if (!c) co_return fail(c.error());
  co_return std::make_unique<RecordingConn>(std::move(*c), rec);
}

Task<Result<StreamConnPtr>> connectDirect(std::string address, Context ctx) { return dialTcp(std::move(ctx), address); }

}  // namespace

StreamEndpointPtr recordingEndpoint(StreamEndpointPtr inner, Recorded rec) {
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{inner->info, [inner, rec](Context ctx) { return connectRecording(inner, rec, std::move(ctx)); }});
}

StreamEndpointPtr recordingEndpoint(const std::string& address, Recorded rec) {
  auto direct = std::make_shared<const StreamEndpoint>(StreamEndpoint{
      {ConnType::Direct, address}, [address](Context ctx) { return connectDirect(address, std::move(ctx)); }});
  return recordingEndpoint(direct, std::move(rec));
}

}  // namespace lumarin::testing
