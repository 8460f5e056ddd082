// The tunnel the host runs: raw IP packets of the TUN device in, proxied
// TCP connections and UDP flows out through the client, answers back to
// the device through the host's writer.
//
//   struct Writer : TunWriter { ... };                 // the host's packet sink
//   auto r = ConnectLumarinTunnel(writer, client, udpOK);
//   if (r.error) ...;                                  // PlatformError
//   r.tunnel->Write(packet);                           // from the packet thread
//   r.tunnel->Disconnect();
//
// The userspace stack is process-wide, so only one tunnel is live at a time:
// building a new one replaces the stack's handlers and output, waits for a
// previous stack that is still closing, and restores the previous output
// when the build fails. Every function here may be called from any host
// thread, but not from the core's loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "lumarin/client.h"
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
};
using TunWriterPtr = std::shared_ptr<TunWriter>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // One packet from the TUN device. Fails with "failed to write, network
  // stack closed" after Disconnect. IPv6 packets are answered (or dropped)
  // here and reported as fully written.
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // Ends the tunnel: saves the session traffic, closes the writer and the
  // stack, ends the client's session. Later calls do nothing.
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

// Builds the tunnel over client. ERR_INTERNAL_ERROR "must provide a
// TunWriter" / "must provide a client instance" for absent arguments;
// ERR_TRAFFIC_HANDLER_SETUP_FAILURE "failed to connect Lumarin to the TUN
// device" with the cause when the build fails.
ConnectLumarinTunnelResult ConnectLumarinTunnel(TunWriterPtr writer, ClientPtr client, bool isUDPEnabled);
// The same, for callers on the loop.
Task<ConnectLumarinTunnelResult> connectLumarinTunnel(TunWriterPtr writer, ClientPtr client, bool isUDPEnabled);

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

// Registers the tunnel's methods with InvokeMethod ("GetLastSessionTraffic").
// Linking this unit registers them too.
void registerTunnelMethods();

}  // namespace lumarin::tun2socks
