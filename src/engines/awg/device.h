// The AmneziaWG device on the runtime's loop: the core (device_core.h)
// behind a UDP socket, a timer and the packet interface (packet_io.h).
//
//   awg::Device dev({.clock = rt.clock(), .logger = logger, .inbound = sink, .mtu = 1280});
//   dev.ipcSet(uapiText);           // atomic; an error changes nothing
//   dev.up();                       // binds the socket, starts receiving
//   dev.sendPacket(ipPacket);       // no session yet: held, handshake started
//   dev.ipcGet();                   // last_handshake_time_sec=... rx_bytes=...
//   co_await dev.close();           // or closeNow() from a destructor path
//
// The socket comes from the process's direct-socket settings (firewall mark,
// bound device), so the device's datagrams never enter the tunnel; a
// non-zero fwmark from UAPI replaces the mark. Send failures reach the error
// sink as "<peer> - Failed to send <what>: <reason>".
//
// State: Down (built) -> Up (socket bound) -> Closed (final). Every method
// runs on the loop thread, except sendPacket: called from another thread it
// copies the packet over to the loop (at most 1024 waiting; the status is
// then Sent for an accepted hand-off) so that a stack with threads of its own
// can emit packets directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"
#include "engines/awg/logger.h"
#include "engines/awg/packet_io.h"

namespace lumarin::awg {

class DeviceCore;

struct DeviceOptions {
  Clock* clock = nullptr;  // the runtime's clock when absent
  Logger logger;
  InboundSink inbound;
  int mtu = 1420;
  // Address the socket binds to; empty: every address (dual-stack when the
  // system has IPv6).
  std::string bindAddress;
};

struct DeviceStats {
  uint64_t datagramsIn = 0, datagramsOut = 0;
  uint64_t sendErrors = 0;
  uint64_t sendQueueDrops = 0;
};

class Device final : public PacketLink {
 public:
  explicit Device(DeviceOptions opts);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Error ipcSet(std::string_view uapi);
  std::string ipcGet() const;

  // Binds the socket on the configured listen port and starts receiving.
  Error up();
  bool isUp() const;
  // Opens a fresh socket with the same settings (after a change of network,
  // so that datagrams leave by the new route and address; without a
  // configured listen_port the port is a new ephemeral one); the sessions
  // stay, and the peer follows the new source. Logs "UDP bind has been
  // updated".
  Error rebind();
  // Stops receiving, closes the socket and erases every key; the sink is
  // not called after it returns. Idempotent.
  Task<void> close();
  // The same without waiting for the receive task to end (its members see
  // the device closed and stop at once).
  void closeNow();

  SendStatus sendPacket(std::span<const uint8_t> ipPacket) override;
  int mtu() const override;

  uint16_t boundPort() const;
  std::optional<WallTime> lastHandshake() const;
  DeviceStats stats() const;
  DeviceCore& core();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumarin::awg
