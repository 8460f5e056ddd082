// The connect-time check: TCP decides, UDP follows (at once or deferred).
#include "base/async.h"
#include "base/log.h"
#include "lumarin/connectivity/deferred_verdict.h"
#include "lumarin/tun2socks/udp_dns_probe.h"

namespace lumarin::connectivity {

using platerrors::NewPlatformError;
using platerrors::ToPlatformError;

namespace {

// The UDP verdict's queue: the active core's verdict source when it covers
// the listener, else a DNS probe through it.
VerdictQueuePtr startUDPCheck(const PacketListenerPtr& listener) {
  // The DNS probe starts only when no verdict source covers the listener.
  if (VerdictQueuePtr q = verdictSourceQueue(listener)) return q;
  return startDNSProbe(listener, "panic in the UDP connectivity check");
}

Error received(const VerdictQueue::Received& r) {
  // A source that closes without a verdict reads as unsupported, never as working.
  return r.closed ? udpNotSupported("the UDP verdict source went away before its verdict") : r.verdict;
}

}  // namespace

Task<Error> CheckUDPConnectivityWithDNS(PacketListenerPtr listener, HostPort resolver) {
  return tun2socks::dnsProbeUDPCheck(std::move(listener), std::move(resolver));
}

Task<ConnectivityResult> checkConnectivity(StreamDialerPtr dialer, PacketListenerPtr listener, bool deferUDP,
                                           std::string knownUnsupported) {
  // Resetting first forgets any earlier check's deferred verdict; gen tags this check's background
  // work.
  const uint64_t gen = deferredUDPReset();
  // UDP starts before the TCP check so both run at once.
  VerdictQueuePtr udp = verdictSourceQueue(listener);
  const bool fromSource = udp != nullptr;
  if (!fromSource) udp = startDNSProbe(listener, "panic in the UDP connectivity check");

  TCPCheckOutcome tcp = co_await checkTCPWithLocalRetry(kTCPCheckBudget, dialer, tcpCheckURLs());
  // The first UDP probe ran while the device had no route: its answer is
  // worthless.
  if (!tcp.err && tcp.retried) udp = startUDPCheck(listener);

  // A verdict already in hand is reported whatever deferUDP says.
  if (auto got = udp->poll()) co_return ConnectivityResult{tcp.err, received(*got)};
  if (tcp.err) {
    if (deferUDP) co_return ConnectivityResult{tcp.err, {}};
    // A pending source verdict is not awaited once TCP failed; a pending DNS probe falls through
    // to the wait below.
    if (fromSource)
      co_return ConnectivityResult{tcp.err, udpNotSupported("the connect check failed before the UDP verdict")};
  } else if (deferUDP) {
    // A known reason makes the background wait pointless, so it is skipped.
    if (!knownUnsupported.empty()) {
      log::info("connectivity: TCP verified - reporting connected; UDP is known unsupported on this route",
                {{"why", knownUnsupported}});
      co_return ConnectivityResult{{}, udpNotSupported("UDP is not carried by this route: " + knownUnsupported)};
    }
    armDeferredUDPVerdict(gen, listener);
    // The all-nil result reports connected; AttachDeferredUDPVerdict delivers the UDP verdict
    // later.
    spawnInGeneration(awaitDeferredUDPVerdict(gen, udp), "the deferred UDP verdict");
    log::info("connectivity: TCP verified - reporting connected; the UDP verdict follows in the background");
    co_return ConnectivityResult{};
  }
  // For example, TCP succeeds without deferral and nothing arrives within 12 s: the result is a
  // timeout error.
  auto got = co_await udp->receive(kUDPVerdictWait);
  if (!got) co_return ConnectivityResult{tcp.err, udpNotSupported("UDP connectivity check timed out")};
  co_return ConnectivityResult{tcp.err, received(*got)};
}

TCPAndUDPConnectivityResult CheckTCPAndUDPConnectivity(const ClientPtr& client) {
  // A null client gives an internal TCP error and a nil UDP error.
  if (!client) return {NewPlatformError(platerrors::InternalError, "must provide a client instance"), nullptr};
  try {
    std::string reason;
    // Without a registered function the reason stays empty and deferral proceeds normally.
    if (UDPKnownUnsupportedFn known = udpKnownUnsupportedFn()) reason = known(client->packetListener);
    // Client and reason are coroutine parameters, not captures, because parameters are copied into
    // the coroutine frame while the temporary lambda's captures die after the call.
    auto r = runSync([](ClientPtr c, std::string why) -> Task<Result<ConnectivityResult>> {
      co_return co_await checkConnectivity(c->streamDialer, c->packetListener, true, std::move(why));
    }(client, std::move(reason)));
    // A failure of the synchronous run itself is reported as the TCP error.
    if (!r) return {ToPlatformError(r.error()), nullptr};
    return {ToPlatformError(r->tcp), ToPlatformError(r->udp)};
  } catch (const std::exception& e) {
    // Any exception becomes an internal TCP error carrying a trace, with UDP left nil.
    log::error("recovered panic in CheckTCPAndUDPConnectivity", {{"panic", e.what()}});
    return {NewPlatformError(platerrors::InternalError,
                             format("panic in CheckTCPAndUDPConnectivity: %v\n%s", e.what(), faultTrace())),
            nullptr};
  }
}

}  // namespace lumarin::connectivity
