// XrayStreamConn: one TCP flow of the device through the xray engine, over
// the link the dispatcher returned (writer = upload, reader = download).
//
//   write       copied into pooled buffers and queued on the link; a write
//               the engine does not accept within 30 s ends the flow (the
//               stall watchdog: one timer per connection, re-armed lazily)
//               and returns the timeout error
//   read        what the engine sent down; the first data marks the flow's
//               tracker; errors come back as "xray outbound: %v: %w",
//               marked so that the relay resets the app's connection
//   closeWrite  ends the upload (end of stream upstream), except on a
//               multiplexed flow whose session must not see it
//   closeRead   the download is discarded while the upload goes on; the
//               discard gives up (and interrupts the link) when the upload
//               makes no progress for 300 s (30 s when the engine never took
//               any of it)
//   release     both sides closed: the flow ends at once, or through the
//               flush when upload data is still queued
//   close       the flush: the upload is given time to leave (at most 30 s
//               without progress, 300 s in all, ended early by an outbound
//               error), the engine's own end of the flow is awaited for the
//               uplink watch period, then the flow's context is cancelled
//
// The flow's context is cancelled exactly once. Write deadlines are ignored
// (the watchdog bounds writes); read deadlines are honoured.
#pragma once

#include <memory>
#include <optional>

#include "base/net.h"
#include "engines/xray/pipe.h"
#include "lumarin/config/xray/xray_build.h"
#include "lumarin/config/xray/xray_flow.h"

namespace lumarin::config {

struct XrayStreamFlags {
  bool muxed = false;
  bool shared = false;
  bool noSpread = false;
};

class XrayStreamConn final : public StreamConn {
 public:
  static constexpr Duration kWriteStall = std::chrono::seconds(30);
  static constexpr Duration kDiscardLimit = std::chrono::seconds(300);
  static constexpr Duration kDiscardNothingTaken = std::chrono::seconds(30);
  static constexpr Duration kFlushStall = std::chrono::seconds(30);
  static constexpr Duration kFlushLimit = std::chrono::seconds(300);
  static constexpr Duration kFlushLinger = std::chrono::seconds(2);
  static constexpr Duration kMuxCancelDelay = std::chrono::milliseconds(250);

  XrayStreamConn(xray::Link link, Context ctx, CancelFunc cancel, XrayErrTrackerPtr tracker, HostPort dest,
                 XrayCorePtr core, XrayFlowHostPtr host, XrayStreamFlags flags);
  ~XrayStreamConn() override;

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override;
  Error close() override;
  Task<Error> closeWrite() override;
  Error closeRead() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override;
  HostPort remoteAddr() const override;

  // The flush close; idempotent with close().
  void closeFlush();
  // Bytes read from the engine and not yet handed out.
  size_t pendingBytes() const;
  // The flow's context has been cancelled (its end is complete).
  bool finished() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace lumarin::config
