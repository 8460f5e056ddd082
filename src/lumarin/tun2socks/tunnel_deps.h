// What a tunnel gets from the rest of the system: one record of
// collaborators, assembled by whoever hosts the core (coreTunnelDeps() in
// lumarin/core.h fills what this build has; a test fills what it needs) and
// handed to ConnectLumarinTunnel. The tunnel keeps its own copy for its whole
// life, so two tunnels built with different records never see each other's.
//
// Every member may stay empty; the comment says what the tunnel does then,
// which is what it does when that subsystem is absent:
//
//   deferred UDP verdict   attach refused (the DNS hold is released at once),
//                          reset does nothing
//   UDP connectivity check the built-in DNS probe (udp_dns_probe.h) asking
//                          udpCheckResolver (1.1.1.1:53 when that is empty)
//   verdict / IPv6 notes   the "[udp]" and "[ipv6]" route-log lines
//   split-tunnel session   none: the client dials everything, no packet is
//                          direct-path, UDP goes to the toggle handler
//   UDP route sink         not registered anywhere (routes never change)
//   tunnel close report    nothing
//   activity source        not published
//   relay copy buffers     0/0: the default 32 KiB copy
//
// A later subsystem that the tunnel must call adds a member here (with its
// default) and fills it where coreTunnelDeps() assembles the record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/net.h"
#include "base/task_group.h"
#include "stack/lwip_stack.h"

namespace lumarin::tun2socks {

// ---- Split tunnel ----------------------------------------------------------

// The direct paths a split-tunnel session carries bypassed traffic on.
struct SplitDirectPaths {
  StreamDialerPtr directTCP;       // 30 s for the lookup and every attempt; keep-alive 300 s / 75 s / 4 probes
  PacketListenerPtr listenDirect;  // unconnected IPv4 UDP sockets
};
// The direct paths of split_direct.h.
SplitDirectPaths newSplitDirectPaths();

// One tunnel's split-tunnel session.
class SplitSession {
 public:
  virtual ~SplitSession() = default;
  // The TCP dialer of the tunnel: bypassed destinations direct, the rest
  // through tunnelDialer.
  virtual StreamDialerPtr streamDialer(StreamDialerPtr tunnelDialer) = 0;
  // The UDP handler of the tunnel, wrapping the toggle handler. udpUsable
  // tells whether UDP through the tunnel is currently relayed.
  virtual std::shared_ptr<stack::UDPConnHandler> udpHandler(std::shared_ptr<stack::UDPConnHandler> toggle,
                                                            PacketListenerPtr tunnelListener,
                                                            std::function<bool()> udpUsable) = 0;
  // Closes every direct connection and flow; later calls do nothing.
  virtual void close() = 0;
};
// Makes the session of one tunnel; its tasks belong to tasks, the tunnel's
// group, which the tunnel's stop cancels and awaits.
using SplitSessionFactory =
    std::function<Result<std::shared_ptr<SplitSession>>(SplitDirectPaths, std::shared_ptr<TaskGroup> tasks)>;

// Whether a packet belongs to a bypassed flow (toDevice: the packet goes to
// the TUN device; otherwise it came from it). Such packets count as bypass
// traffic, not session traffic. Read on every packet: a plain function.
using DirectPacketClassifier = bool (*)(std::span<const uint8_t> packet, bool toDevice);

// ---- The record ------------------------------------------------------------

// Subscribes apply to the verdict of the last connectivity check for
// listener: false when there is nothing to wait for (no check pending or
// known), in which case apply is never called.
using DeferredUDPVerdictAttacher =
    std::function<bool(const PacketListenerPtr& listener, std::function<void(Error verdict)> apply)>;

// Checks that UDP works through listener by asking resolver; nil = works.
// Must be a plain function or a lambda without captures that returns a
// coroutine (see base/net.h on capturing coroutine lambdas).
using UDPConnectivityCheck = Task<Error> (*)(PacketListenerPtr listener, HostPort resolver);

// Receives the UDP route verdicts of the active core: a reason when the route
// now installed carries no UDP, empty when it may carry UDP again.
using UDPRouteSink = std::function<void(const std::string& reason)>;

struct TunnelDeps {
  // Deferred UDP verdict of the connect-time check (connectivity).
  DeferredUDPVerdictAttacher attachDeferredUDPVerdict;
  // Forgets a pending or known verdict (a fresh check is about to run).
  std::function<void()> resetDeferredUDPVerdict;

  // UpdateUDPSupport's check and the resolver it asks (read at every check,
  // so that a changed setting applies to the next re-probe).
  UDPConnectivityCheck udpCheck = nullptr;
  std::function<HostPort()> udpCheckResolver;

  // Notes for the core's state log: a deferred verdict said UDP does not
  // work; an IPv6 packet was refused (the answer note and the count).
  std::function<void(const Error&)> recordUDPVerdict;
  std::function<void(const std::string& note, uint64_t total)> recordIPv6Refusal;

  // Split tunnel: the session of each tunnel and the packet classifier.
  SplitSessionFactory splitSessions;
  DirectPacketClassifier classifyDirectPacket = nullptr;
  // The direct paths handed to splitSessions; empty: newSplitDirectPaths().
  std::function<SplitDirectPaths()> splitDirectPaths;

  // Traffic policy: where the tunnel registers its UDP route sink.
  std::function<void(UDPRouteSink)> registerUDPRouteSink;

  // Supervision: the tunnel was disconnected; the function that reads the
  // tunnel's activity counter.
  std::function<void()> reportClose;
  std::function<void(std::function<uint64_t()>)> publishActivity;

  // Copy buffer sizes of the TCP relay (upload, download) from the memory
  // valve, read for each new flow. A size from 1 to 32767 is used as is; any
  // other means 32 KiB.
  std::function<std::pair<int, int>()> relayCopyBuffers;
};

}  // namespace lumarin::tun2socks
