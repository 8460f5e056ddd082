// The engine's own outbound handlers.
//
// ProxyHandler carries flows over a protocol's dialers: TCP through a stream
// dialer (a second one, when given, for flows whose application waits for
// the server: it sends the request header at once; a third, when the first
// rides shared carriers, for flows that must have a connection of their
// own), UDP through a packet listener. Its shared carriers (Mux.Cool) are
// retired, released and closed with it. freedom is a ProxyHandler over direct dialers; every proxy
// protocol is one over the protocol library's dialers.
//
// BlackholeHandler ends every flow at once (after a 403 answer when its
// response type is http). The dns outbound is a blackhole in this build.
//
// Every handler tracks the links it carries; close() interrupts them. A
// flow that fails is logged at level info ("outbound %q: %s: %v").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engines/xray/log_feature.h"
#include "engines/xray/mux_outbound.h"
#include "engines/xray/outbound.h"
#include "engines/xray/relay.h"

namespace lumarin::xray {

// "xray: dropped by the blackhole outbound %q"
Error blackholeError(const std::string& tag);

// The links a handler carries, so that close() can end them.
class FlowSet {
 public:
  // False when closed: the flow must not start.
  bool add(const Link& l);
  void remove(const Link& l);
  // Interrupts every link and refuses new ones.
  void closeAll(const Error& why);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<Pipe*> keys_;
  std::vector<Link> links_;
};

struct ProxyParts {
  StreamDialerPtr stream;        // null: TCP is refused
  StreamDialerPtr streamSilent;  // null: stream
  // A dialer whose flows get a connection of their own, when `stream` rides
  // shared carriers (a flow whose context asks for its own carrier).
  StreamDialerPtr streamOwn;
  PacketListenerPtr packets;  // null: UDP is refused
  // Why UDP is refused (for the error), when packets is null.
  std::string noUdpWhy;
  // The shared carriers behind stream and packets, if any.
  std::shared_ptr<SharedCarriers> shared;
};

class ProxyHandler : public OutboundHandler {
 public:
  ProxyHandler(std::string tag, ProxyParts parts, RelayTimeouts timeouts, Duration handshake,
               std::weak_ptr<LogFeature> log = {});
  const std::string& tag() const override { return tag_; }
  Error start() override { return {}; }
  Error close() override;
  Task<void> dispatch(Context ctx, Destination dest, Link link) override;
  void retireCarriers() override;
  void releaseCarriers() override;

  // The dialers themselves, for chains through this outbound.
  const ProxyParts& parts() const { return parts_; }
  size_t activeFlows() const { return flows_.size(); }

 private:
  Task<void> carryTcp(Context ctx, Destination dest, Link link);
  Task<void> carryUdp(Context ctx, Link link);
  void logFailure(const Destination& dest, const Error& e) const;

  std::string tag_;
  ProxyParts parts_;
  RelayTimeouts timeouts_;
  Duration handshake_;
  std::weak_ptr<LogFeature> log_;
  FlowSet flows_;
};

class BlackholeHandler : public OutboundHandler {
 public:
  BlackholeHandler(std::string tag, bool httpResponse) : tag_(std::move(tag)), http_(httpResponse) {}
  const std::string& tag() const override { return tag_; }
  Error start() override { return {}; }
  Error close() override { return {}; }
  Task<void> dispatch(Context ctx, Destination dest, Link link) override;

 private:
  std::string tag_;
  bool http_;
};

}  // namespace lumarin::xray
