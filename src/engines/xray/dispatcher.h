// The dispatcher: a flow in, a link out.
//
// dispatch(ctx, dest) picks the outbound (the context's forced outbound
// tag; else the router; else the default outbound), opens a link pair whose
// outbound end goes to that handler's dispatch (a task of the instance), and
// returns the caller's end at once: writing to link.writer sends upstream,
// closing it sends end of stream, link.reader brings the answer, and
// link.interrupt() ends the flow. What goes wrong later reaches the caller
// through the link and the context's outbound-error sink.
//
// Each direction queues up to the context's buffer policy (else the policy
// level 0 bufferSize, else 512 KiB; 64 KiB at most under the low-memory
// switch).
//
// The UDP dispatcher carries datagrams, each with its own destination, and
// calls back with every reply; see UdpDispatcher.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engines/xray/config.h"
#include "engines/xray/feature.h"
#include "engines/xray/hooks.h"
#include "engines/xray/log_feature.h"
#include "engines/xray/outbound.h"
#include "engines/xray/router.h"

namespace lumarin::xray {

class OutboundManager;
class UdpDispatcher;

struct Dispatched {
  Link link;
  std::string outboundTag;
  Route route;  // the router's answer (empty when forced or default)
};

class Dispatcher : public Feature, public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(std::shared_ptr<OutboundManager> om, std::shared_ptr<Router> router, PolicyLevel level0,
             std::shared_ptr<LogFeature> log);
  std::string_view featureName() const override { return "dispatcher"; }
  Task<void> close() override;

  Result<Dispatched> dispatch(Context ctx, Destination dest);

  // The handler for a flow: forced tag, router, default. Fails when the
  // forced or routed outbound is not there.
  Result<std::pair<OutboundHandlerPtr, Route>> route(const Context& ctx, const Destination& dest);

  using ReplyFn = std::function<void(BufferPtr payload, HostPort source)>;
  // A UDP dispatcher whose flows run under ctx; onReply runs on the loop.
  std::shared_ptr<UdpDispatcher> newUdpDispatcher(Context ctx, ReplyFn onReply);

  size_t queueLimit(const Context& ctx) const;
  const std::shared_ptr<OutboundManager>& outboundManager() const { return om_; }

 private:
  std::shared_ptr<OutboundManager> om_;
  std::shared_ptr<Router> router_;
  PolicyLevel level0_;
  std::shared_ptr<LogFeature> log_;
  Globals& globals_ = Globals::get();
};

// Datagrams to many destinations. Each datagram is routed on its own
// destination (a forced tag in the context routes them all); datagrams for
// the same outbound share one UDP flow on it, opened with the first one and
// ended by its idle timeout, close(), or an error (the next datagram opens a
// new one). dispatch() never waits: when the flow's queue is full the
// datagram is dropped.
class UdpDispatcher : public std::enable_shared_from_this<UdpDispatcher> {
 public:
  UdpDispatcher(std::shared_ptr<Dispatcher> d, Context ctx, Dispatcher::ReplyFn onReply);
  ~UdpDispatcher();
  // False when the datagram was dropped (closed, no route, queue full).
  bool dispatch(const HostPort& dest, std::span<const uint8_t> payload);
  void close();
  size_t flows() const;

 private:
  struct Flow;
  static Task<void> readReplies(std::weak_ptr<UdpDispatcher> self, std::shared_ptr<Flow> f);

  std::weak_ptr<Dispatcher> d_;
  Context ctx_;
  Dispatcher::ReplyFn onReply_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<OutboundHandler*, std::shared_ptr<Flow>> flows_;
};

}  // namespace lumarin::xray
