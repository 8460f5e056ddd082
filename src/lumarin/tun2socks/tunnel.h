// The tunnel the host runs: raw IP packets of the TUN device in, proxied
// TCP connections and UDP flows out through the client, answers back to
// the device through the host's writer.
//
//   struct Writer : TunWriter { ... };                 // the host's packet sink
//   auto r = ConnectLumarinTunnel(coreTunnelDeps(), writer, client, udpOK);
//   if (r.error) ...;                                  // PlatformError
//   r.tunnel->Write(packet);                           // from the packet thread
//   r.tunnel->Disconnect();
//
// The userspace stack is process-wide, so only one tunnel is live at a time:
// building a new one replaces the stack's handlers and output, waits for a
// previous stack that is still closing, and restores the previous output
// when the build fails. Every function here may be called from any host
// thread, but not from the core's loop thread.
//
// A tunnel owns every task it starts (dials, relays, DNS replies, re-probes,
// the split session's flows) in one task group: Disconnect cancels them and
// waits for them, so nothing of a tunnel runs after its Disconnect returns.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "lumarin/client.h"
#include "lumarin/tun2socks/tunnel_deps.h"
#include "lumarin/tun2socks/udp_toggle.h"
#include "platerrors/platform_error.h"

namespace lumarin::tun2socks {

// Host-implemented: takes packets toward the TUN device.
class TunWriter {
 public:
  virtual ~TunWriter() = default;
  // Writes one packet; returns the bytes written.
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  virtual Error Close() = 0;
  // True when the device takes TCP segments longer than its MTU and cuts them
  // itself; the stack then sends segments of up to 64 KiB.
  virtual bool largeSegments() const { return false; }
};
using TunWriterPtr = std::shared_ptr<TunWriter>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // One packet from the TUN device. Fails with "failed to write, network
  // stack closed" after Disconnect. IPv6 packets are answered (or dropped)
  // here and reported as fully written.
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // Ends the tunnel: cancels its tasks, saves the session traffic, closes
  // the writer and the stack, waits for the tasks (3 s at most), ends the
  // client's session. Later calls do nothing.
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // Checks again whether UDP works through the client and moves new UDP
  // flows between the relayed path and the DNS fallback; returns whether it
  // works.
  virtual bool UpdateUDPSupport() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

struct ConnectLumarinTunnelResult {
  TunnelPtr tunnel;                    // absent on failure
  platerrors::PlatformErrorPtr error;  // absent on success
};

// Builds the tunnel over client with the collaborators in deps.
// ERR_INTERNAL_ERROR "must provide a TunWriter" / "must provide a client
// instance" for absent arguments; ERR_TRAFFIC_HANDLER_SETUP_FAILURE "failed to
// connect Lumarin to the TUN device" with the cause when the build fails.
ConnectLumarinTunnelResult ConnectLumarinTunnel(TunnelDeps deps, TunWriterPtr writer, ClientPtr client,
                                                bool isUDPEnabled);
// The same, for callers on the loop.
Task<ConnectLumarinTunnelResult> connectLumarinTunnel(TunnelDeps deps, TunWriterPtr writer, ClientPtr client,
                                                      bool isUDPEnabled);

// For a tunnel the host replaced without disconnecting it: ends it without
// closing the stack (which now belongs to its successor). Its writer stays
// open when keepWriter is set and it is still the current output's writer.
void DiscardLeakedTunnel(const TunnelPtr& tunnel, bool keepWriter);

// Counts a tunnel start (also done by every build).
void NoteTunnelStart();
uint64_t tunnelStartCount();

// Stores (or, with null, clears) the listener told about automatic UDP
// re-probes of this tunnel.
void SetUDPReprobeListener(const TunnelPtr& tunnel, UDPReprobeListenerPtr listener);

// Registers the tunnel's methods with InvokeMethod ("GetLastSessionTraffic");
// registerCoreMethods() (lumarin/core.h) calls it.
void registerTunnelMethods();

// UDP datagrams from the device that the relayed path dropped in this
// process: a full per-flow queue, or a send the proxy socket refused.
struct UDPDrops {
  uint64_t queueFull = 0;
  uint64_t sendFailed = 0;
  uint64_t total() const { return queueFull + sendFailed; }
};
UDPDrops udpDrops();

}  // namespace lumarin::tun2socks
