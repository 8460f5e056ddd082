// The UDP toggle: chooses per flow and per datagram between the relayed
// handler and the DNS fallback.
//
// The fallback is "active" while UseFallback is set (UDP is known not to
// work) or a DNS hold is in force (the UDP verdict is still pending, so DNS
// goes where it surely works). A flow keeps the handler it was opened on,
// except that DNS of a flow the relayed handler does not own always goes to
// the fallback. Flows already relayed stay relayed until they end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lumarin/tun2socks/dns_fallback.h"
#include "lumarin/tun2socks/udp_relay_handler.h"

namespace lumarin::tun2socks {

// Host-implemented: told the result of an automatic UDP re-probe.
class UDPReprobeListener {
 public:
  virtual ~UDPReprobeListener() = default;
  virtual void OnUDPReprobed(bool supported) = 0;
};
using UDPReprobeListenerPtr = std::shared_ptr<UDPReprobeListener>;

class ToggleUDPHandler final : public stack::UDPConnHandler {
 public:
  // With its own DNS-fallback handler, which asks this toggle whether it is
  // active. The fallback's replies and the re-probes belong to tasks.
  static std::shared_ptr<ToggleUDPHandler> create(std::shared_ptr<UDPRelayHandler> relayed, bool useFallback,
                                                  std::shared_ptr<TaskGroup> tasks);

  Task<Error> connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) override;
  Error receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                  const HostPort& target) override;

  bool fallbackActive() const;
  bool dnsHeld() const;
  // DNS goes to the fallback until now + d.
  void holdDNS(Duration d);
  void releaseDNSHold() { dnsHoldUntil.store(0); }

  // A route verdict of the active core: a reason when the new route carries
  // no UDP, empty when it may carry UDP again (then reprobe, when given, runs
  // in a task of its own and its result goes to reprobed).
  void routeUDPVerdict(const std::string& reason, std::function<Task<bool>()> reprobe);
  // Tells the listener, if any, the result of an automatic re-probe.
  void reprobed(bool supported);
  void setReprobeListener(UDPReprobeListenerPtr l);
  // The tunnel stops: the fallback's idle timers go.
  void stop() { FallbackHandler->stop(); }

  std::atomic<bool> UseFallback;
  const std::shared_ptr<UDPRelayHandler> Handler;
  // Set once by create(), before the toggle is used.
  std::shared_ptr<DNSFallbackHandler> FallbackHandler;
  // Unix time in ns until which DNS goes to the fallback; 0: no hold.
  std::atomic<int64_t> dnsHoldUntil{0};
  // The active route was reported to carry no UDP.
  std::atomic<bool> routeForcedOff{false};

  ToggleUDPHandler(std::shared_ptr<UDPRelayHandler> relayed, bool useFallback, std::shared_ptr<TaskGroup> tasks);

 private:
  static Task<void> runReprobe(std::function<Task<bool>()> reprobe, std::weak_ptr<ToggleUDPHandler> self);

  const std::shared_ptr<TaskGroup> tasks_;
  std::weak_ptr<ToggleUDPHandler> self_;
  mutable std::mutex listenerMu_;
  UDPReprobeListenerPtr reprobeListener_;  // listenerMu_
};

}  // namespace lumarin::tun2socks
