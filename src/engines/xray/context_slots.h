// Values a caller puts into a dispatch's context, and what the engine does
// with each. The context travels with the flow into its outbound and into
// every dial the outbound makes, so hooks that see the context find them.
//
//   auto sink = std::make_shared<FirstErrorSink>();
//   Context ctx = parent.withValue(kForcedOutboundTag, std::string("proxy-a"))
//                       .withValue(kOutboundErrorSink, std::shared_ptr<OutboundErrorSink>(sink));
//   auto link = dispatcher.dispatch(ctx, dest);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/net.h"
#include "engines/proto/common/dial_marks.h"

namespace lumarin::xray {

// The outbound that carries the flow; the router is not asked.
inline const ContextKey<std::string> kForcedOutboundTag{"xray forced outbound tag"};

// Receives the errors of a flow's outbound (dial failures, resets, the
// server's refusal). The engine submits each error it meets; a sink decides
// what to keep.
class OutboundErrorSink {
 public:
  virtual ~OutboundErrorSink() = default;
  virtual void submitError(const Error& err) = 0;
};
inline const ContextKey<std::shared_ptr<OutboundErrorSink>> kOutboundErrorSink{"xray outbound error sink"};

// A sink that keeps the first error and ignores the rest.
class FirstErrorSink final : public OutboundErrorSink {
 public:
  void submitError(const Error& err) override {
    std::lock_guard lk(mu_);
    if (!first_ && err) first_ = err;
  }
  Error first() const {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  Error first_;
};

// The flow's own carrier: the engine records the TCP connection it dialed
// for the flow (not one shared with other flows). A holder set by the caller
// receives the flow's outermost connection when the flow ends, instead of the
// engine closing it, so that the caller can keep the socket open until its
// server has acknowledged what was sent.
class CarrierSlot {
 public:
  using Holder = std::function<void(StreamConnPtr)>;

  // Engine side: the carrier is up.
  void record(int fd, HostPort server) {
    std::lock_guard lk(mu_);
    fd_ = fd;
    server_ = std::move(server);
  }
  // Engine side: the flow is over. The holder takes conn (nullptr back), or
  // conn is returned for the engine to close.
  StreamConnPtr handOver(StreamConnPtr conn) {
    Holder h;
    {
      std::lock_guard lk(mu_);
      h = holder_;
      fd_ = -1;
    }
    if (!h || !conn) return conn;
    h(std::move(conn));
    return nullptr;
  }

  void setHolder(Holder h) {
    std::lock_guard lk(mu_);
    holder_ = std::move(h);
  }
  // The carrier's socket while the flow runs; -1 before it is up and after.
  int fd() const {
    std::lock_guard lk(mu_);
    return fd_;
  }
  HostPort server() const {
    std::lock_guard lk(mu_);
    return server_;
  }

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  HostPort server_;
  Holder holder_;
};
inline const ContextKey<std::shared_ptr<CarrierSlot>> kCarrierSlot{"xray carrier slot"};

// A liveness probe of the caller (observatory probes carry it too); hooks
// can tell such dials from user traffic.
inline const ContextKey<bool> kLivenessProbe{"xray liveness probe"};
// The flow must ride a connection of its own: no multiplexed session.
inline const ContextKey<bool> kOwnCarrier{"xray own carrier"};
// The application waits for the server to speak first: the outbound sends
// its request header at once instead of waiting for the first data. The
// protocol library's own mark, so that its dialers see it too.
inline const ContextKey<bool>& kClientSilent = proto::kClientSilent;

// How much data a flow may queue in each direction.
struct BufferPolicy {
  size_t perConnection = 512 * 1024;
};
inline const ContextKey<BufferPolicy> kBufferPolicy{"xray buffer policy"};

// The protocol the caller found at the start of the flow ("http", "tls",
// "bittorrent", "quic", "dns"), for routing rules on `protocol`.
inline const ContextKey<std::string> kSniffedProtocol{"xray sniffed protocol"};

// Where an XHTTP transport would report a request that heard nothing; this
// build speaks no XHTTP, so nothing reads it yet.
inline const ContextKey<std::shared_ptr<void>> kXhttpWatchdogTracker{"xray xhttp watchdog tracker"};

// Convenience: the sink of ctx, if any, gets err.
inline void submitOutboundError(const Context& ctx, const Error& err) {
  if (const auto* s = ctx.value(kOutboundErrorSink); s && *s && err) (*s)->submitError(err);
}

}  // namespace lumarin::xray
