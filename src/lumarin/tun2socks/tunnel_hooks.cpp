#include "lumarin/tun2socks/tunnel_hooks.h"

#include <mutex>

#include "base/route_log.h"
#include "base/runtime.h"
#include "lumarin/tun2socks/udp_dns_probe.h"

namespace lumarin::tun2socks {

namespace {

struct Hooks {
  std::mutex mu;
  DeferredUDPVerdictAttacher attach;
  std::function<void()> reset;
  UDPConnectivityCheck udpCheck;
  HostPort resolver{"1.1.1.1", 53};
  std::function<void(const Error&)> verdictRecorder;
  std::function<void(const std::string&, uint64_t)> ipv6Recorder;
  SplitSessionFactory splitFactory;
  std::function<void(UDPRouteSink)> routeSinkRegistrar;
  std::function<void()> closeReporter;
  std::function<void(std::function<uint64_t()>)> activityRegistrar;
  std::function<std::pair<int, int>()> copyBuffers;
};

Hooks& hooks() { return Runtime::get().service<Hooks>(); }

template <class T>
T read(T Hooks::*field) {
  Hooks& h = hooks();
  std::lock_guard lk(h.mu);
  return h.*field;
}

template <class T>
void write(T Hooks::*field, T v) {
  Hooks& h = hooks();
  std::lock_guard lk(h.mu);
  h.*field = std::move(v);
}

// The classifier lives outside the runtime's services: the packet path reads
// it on every packet without taking a lock.
std::atomic<DirectPacketClassifier> gClassifier{nullptr};

// The marker that a relay error asks for a reset of the app's connection.
struct FlowResetMark {};

}  // namespace

void setDeferredUDPVerdictAttacher(DeferredUDPVerdictAttacher fn) { write(&Hooks::attach, std::move(fn)); }

bool attachDeferredUDPVerdict(const PacketListenerPtr& listener, std::function<void(Error)> apply) {
  auto fn = read(&Hooks::attach);
  // Without a verdict source nothing is pending: the caller is refused.
  if (!fn || !apply) return false;
  return fn(listener, std::move(apply));
}

void setDeferredUDPVerdictReset(std::function<void()> fn) { write(&Hooks::reset, std::move(fn)); }

void resetDeferredUDPVerdict() {
  if (auto fn = read(&Hooks::reset)) fn();
}

void setUDPConnectivityCheck(UDPConnectivityCheck fn) { write(&Hooks::udpCheck, std::move(fn)); }

Task<Error> checkUDPConnectivity(PacketListenerPtr listener, HostPort resolver) {
  if (auto fn = read(&Hooks::udpCheck)) co_return co_await fn(std::move(listener), std::move(resolver));
  co_return co_await dnsProbeUDPCheck(std::move(listener), std::move(resolver));
}

void setUDPCheckResolver(HostPort resolver) { write(&Hooks::resolver, std::move(resolver)); }
HostPort udpCheckResolver() { return read(&Hooks::resolver); }

void setUDPVerdictRecorder(std::function<void(const Error&)> fn) { write(&Hooks::verdictRecorder, std::move(fn)); }

void recordUDPVerdict(const Error& err) {
  if (auto fn = read(&Hooks::verdictRecorder)) return fn(err);
  routeLogf(
      "[udp] the connect-time UDP probe finished after CONNECTED and FAILED (%v) — new UDP flows now use the "
      "DNS-over-TCP fallback (QUIC/HTTP3, calls and games off until the next connect or network change)",
      err);
}

void setIPv6RefusalRecorder(std::function<void(const std::string&, uint64_t)> fn) {
  write(&Hooks::ipv6Recorder, std::move(fn));
}

void recordIPv6Refusal(const std::string& note, uint64_t total) {
  if (auto fn = read(&Hooks::ipv6Recorder)) return fn(note, total);
  routeLogf(
      "[ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel): %s, %d refused in this "
      "tunnel process",
      note, total);
}

void setSplitSessionFactory(SplitSessionFactory fn) { write(&Hooks::splitFactory, std::move(fn)); }
SplitSessionFactory splitSessionFactory() { return read(&Hooks::splitFactory); }

void setDirectPacketClassifier(DirectPacketClassifier fn) { gClassifier.store(fn, std::memory_order_release); }
DirectPacketClassifier directPacketClassifier() { return gClassifier.load(std::memory_order_acquire); }

void setUDPRouteSinkRegistrar(std::function<void(UDPRouteSink)> fn) {
  write(&Hooks::routeSinkRegistrar, std::move(fn));
}

void registerUDPRouteSink(UDPRouteSink sink) {
  if (auto fn = read(&Hooks::routeSinkRegistrar)) fn(std::move(sink));
}

void setTunnelCloseReporter(std::function<void()> fn) { write(&Hooks::closeReporter, std::move(fn)); }

void reportTunnelClose() {
  if (auto fn = read(&Hooks::closeReporter)) fn();
}

void setTunnelActivitySourceRegistrar(std::function<void(std::function<uint64_t()>)> fn) {
  write(&Hooks::activityRegistrar, std::move(fn));
}

void publishTunnelActivitySource(std::function<uint64_t()> source) {
  if (auto fn = read(&Hooks::activityRegistrar)) fn(std::move(source));
}

void setRelayCopyBufferSource(std::function<std::pair<int, int>()> fn) { write(&Hooks::copyBuffers, std::move(fn)); }

std::pair<int, int> relayCopyBuffers() {
  if (auto fn = read(&Hooks::copyBuffers)) return fn();
  return {0, 0};
}

Error relayResetsFlow(Error cause) {
  std::string text = cause.text();
  return Error::wrap(std::move(text), {std::move(cause)}, FlowResetMark{});
}

bool resetsFlow(const Error& err) { return as<FlowResetMark>(err) != nullptr; }

}  // namespace lumarin::tun2socks
