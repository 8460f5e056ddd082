// The points where other subsystems plug into the tunnel engine. Each has a
// default that is what the tunnel does when that subsystem is absent, so the
// engine runs complete on its own:
//
//   deferred UDP verdict   attach refused (the DNS hold is released at once),
//                          reset does nothing
//   UDP connectivity check the built-in DNS probe (udp_dns_probe.h)
//   verdict / IPv6 notes   the "[udp]" and "[ipv6]" route-log lines
//   split-tunnel session   none: the client dials everything, no packet is
//                          direct-path, UDP goes to the toggle handler
//   UDP route sink         not registered anywhere (routes never change)
//   tunnel close report    nothing
//   activity source        not published
//   relay copy buffers     0/0: the default 32 KiB copy
//
// Registrations are process-wide (kept in the runtime, reset between tests)
// and are read when a tunnel is built or a check runs, except the direct-
// packet classifier, which the packet path reads on every packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/net.h"
#include "stack/lwip_stack.h"

namespace lumarin::tun2socks {

// ---- Deferred UDP verdict of the connect-time check ------------------------

// Subscribes apply to the verdict of the last connectivity check for
// listener: false when there is nothing to wait for (no check pending or
// known), in which case apply is never called.
using DeferredUDPVerdictAttacher =
    std::function<bool(const PacketListenerPtr& listener, std::function<void(Error verdict)> apply)>;
void setDeferredUDPVerdictAttacher(DeferredUDPVerdictAttacher fn);
bool attachDeferredUDPVerdict(const PacketListenerPtr& listener, std::function<void(Error)> apply);

// Forgets a pending or known verdict (a fresh check is about to run).
void setDeferredUDPVerdictReset(std::function<void()> fn);
void resetDeferredUDPVerdict();

// ---- UDP connectivity check ------------------------------------------------

// Checks that UDP works through listener by asking resolver; nil = works.
// Must be a plain function or a lambda without captures that returns a
// coroutine (see base/net.h on capturing coroutine lambdas).
using UDPConnectivityCheck = std::function<Task<Error>(PacketListenerPtr listener, HostPort resolver)>;
void setUDPConnectivityCheck(UDPConnectivityCheck fn);
Task<Error> checkUDPConnectivity(PacketListenerPtr listener, HostPort resolver);

// The resolver UpdateUDPSupport asks: 1.1.1.1:53 unless set.
void setUDPCheckResolver(HostPort resolver);
HostPort udpCheckResolver();

// ---- Notes for the core's state log ----------------------------------------

// A deferred verdict said UDP does not work.
void setUDPVerdictRecorder(std::function<void(const Error&)> fn);
void recordUDPVerdict(const Error& err);

// An IPv6 packet was refused (the answer note and the process's count).
void setIPv6RefusalRecorder(std::function<void(const std::string& note, uint64_t total)> fn);
void recordIPv6Refusal(const std::string& note, uint64_t total);

// ---- Split tunnel ----------------------------------------------------------

// The direct paths a split-tunnel session carries bypassed traffic on.
struct SplitDirectPaths {
  StreamDialerPtr directTCP;       // 30 s connect timeout, keep-alive 300 s / 75 s / 4 probes
  PacketListenerPtr listenDirect;  // unconnected IPv4 UDP sockets
};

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
using SplitSessionFactory = std::function<Result<std::shared_ptr<SplitSession>>(SplitDirectPaths)>;
void setSplitSessionFactory(SplitSessionFactory fn);
SplitSessionFactory splitSessionFactory();

// Whether a packet belongs to a bypassed flow (toDevice: the packet goes to
// the TUN device; otherwise it came from it). Such packets count as bypass
// traffic, not session traffic. Read on every packet: a plain function.
using DirectPacketClassifier = bool (*)(std::span<const uint8_t> packet, bool toDevice);
void setDirectPacketClassifier(DirectPacketClassifier fn);
DirectPacketClassifier directPacketClassifier();

// The direct dialer and listener a split-tunnel session gets.
SplitDirectPaths newSplitDirectPaths();

// ---- Traffic policy --------------------------------------------------------

// Receives the UDP route verdicts of the active core: a reason when the route
// now installed carries no UDP, empty when it may carry UDP again.
using UDPRouteSink = std::function<void(const std::string& reason)>;
// Where the tunnel registers its sink (the traffic policy's SetUDPRouteSink).
void setUDPRouteSinkRegistrar(std::function<void(UDPRouteSink)> fn);
void registerUDPRouteSink(UDPRouteSink sink);

// ---- Supervision -----------------------------------------------------------

// The tunnel was disconnected (the session's close).
void setTunnelCloseReporter(std::function<void()> fn);
void reportTunnelClose();

// Receives the function that reads the tunnel's activity counter.
void setTunnelActivitySourceRegistrar(std::function<void(std::function<uint64_t()>)> fn);
void publishTunnelActivitySource(std::function<uint64_t()> source);

// Copy buffer sizes of the TCP relay (upload, download) from the memory
// valve. A size from 1 to 32767 is used as is; any other means 32 KiB.
void setRelayCopyBufferSource(std::function<std::pair<int, int>()> fn);
std::pair<int, int> relayCopyBuffers();

// ---- Flow-resetting errors -------------------------------------------------

// An error of the proxy side after which the relay resets the app's
// connection instead of closing it gracefully (a broken flow whose half-sent
// reply must not look complete).
Error relayResetsFlow(Error cause);
bool resetsFlow(const Error& err);

}  // namespace lumarin::tun2socks
