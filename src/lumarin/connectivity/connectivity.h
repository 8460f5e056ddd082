// Connectivity checks: whether a transport carries TCP (an HTTP HEAD to a
// probe URL) and UDP (a DNS query to a resolver), the connect-time check the
// host runs before it reports the VPN as connected, and the deferred UDP
// verdict that a tunnel built after that check subscribes to.
//
//   addConnectivityTo(deps);                       // a tunnel's collaborators
//   auto r = CheckTCPAndUDPConnectivity(client);   // from a host thread
//   if (r.tcpError) ...;                           // the start fails
//   bool udp = !r.udpError;                        // nil may mean "follows later"
//
// TCP decides the connection; UDP only decides whether UDP is relayed. With
// deferral the host hears "connected" as soon as TCP works and the UDP
// verdict is settled in the background, then delivered to the tunnel's
// toggle (AttachDeferredUDPVerdict). A TCP failure that says the device has
// no route is retried for a few rounds (the first seconds after a network
// change).
//
// Active cores can answer the checks themselves through registered verdict
// sources; the probes run only where no source answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "lumarin/client.h"
#include "lumarin/connectivity/verdict_queue.h"
#include "lumarin/tun2socks/tunnel_deps.h"
#include "platerrors/platform_error.h"

namespace lumarin::connectivity {

// ---- Fixed values ----------------------------------------------------------

inline constexpr Duration kTCPCheckBudget = 25s;
inline constexpr Duration kRetryPause = 1500ms;
inline constexpr Duration kRetryWindow = 10s;
inline constexpr Duration kRetryMinBudget = 5s;
inline constexpr Duration kDevicePathDenialLimit = 1500ms;
inline constexpr Duration kUDPVerdictWait = 12s;

// ---- Settings (process-wide; tests point them at loopback servers) ---------

// The plain-HTTP URLs of the TCP check; each gets a HEAD request.
std::vector<std::string> defaultTCPCheckURLs();
void setTCPCheckURLs(std::vector<std::string> urls);
std::vector<std::string> tcpCheckURLs();

// The resolver the UDP check of the connect-time check asks.
inline const HostPort kDefaultDNSProbeResolver{"1.1.1.1", 53};
void setDNSProbeResolver(HostPort resolver);
HostPort dnsProbeResolver();

// Set when the session has exactly one route to the server: a check that
// cannot reach the server then ends at its first such failure instead of
// waiting for the other probe URLs.
void setSingleRouteFlag(bool on);
bool singleRouteFlag();

// ---- Registered functions --------------------------------------------------

// The identity of the path a packet listener uses (the cross-core switch
// object); null when it has none. Verdicts obtained through listeners of one
// path apply to each other.
using UDPPathIdentity = std::function<std::shared_ptr<const void>(const PacketListenerPtr& listener)>;
// A TCP verdict of the active core for a dialer within the remaining budget:
// {error (nil = TCP works), whether there is a verdict}. Must not be a
// capturing coroutine lambda (base/net.h).
using TCPVerdictSource = std::function<Task<std::pair<Error, bool>>(const StreamDialerPtr& dialer, Duration budget)>;
// A queue that will deliver the active core's UDP verdict for a listener;
// null when no source covers it.
using UDPVerdictSource = std::function<VerdictQueuePtr(const PacketListenerPtr& listener)>;
// Receives every note of the local-network retry.
using RetryNoteFn = std::function<void(const std::string& note)>;
// Why UDP is already known not to work through a listener's route; empty
// when nothing is known.
using UDPKnownUnsupportedFn = std::function<std::string(const PacketListenerPtr& listener)>;

void setUDPPathIdentity(UDPPathIdentity fn);
void setTCPVerdictSource(TCPVerdictSource fn);
void setUDPVerdictSource(UDPVerdictSource fn);
void setRetryNoteFn(RetryNoteFn fn);
void setUDPKnownUnsupportedFn(UDPKnownUnsupportedFn fn);

UDPPathIdentity udpPathIdentity();
TCPVerdictSource tcpVerdictSource();
UDPVerdictSource udpVerdictSource();
RetryNoteFn retryNoteFn();
UDPKnownUnsupportedFn udpKnownUnsupportedFn();

// ---- Device-path denial ----------------------------------------------------

// "1" (surrounding white space ignored) records now as the start of the
// denial unless one is recorded; anything else clears it.
void SetDevicePathDenied(const std::string& input);
// How long the device's path has been denied (0 when it is not).
Duration devicePathDenial();

// ---- Checks ----------------------------------------------------------------

// Sends a DNS query for "com" through listener to resolver, up to 4 times
// 2 s; nil when an answer comes from the resolver's address. Fails with
// ERR_PROXY_SERVER_UDP_NOT_SUPPORTED "failed to listen for UDP packets" or
// "UDP connectivity check timed out (nil-addr reads: %d of %d attempts)".
Task<Error> CheckUDPConnectivityWithDNS(PacketListenerPtr listener, HostPort resolver);

// HEAD requests to every URL through dialer within timeout, the later ones
// started after a random pause; nil at the first answer.
Task<Error> CheckTCPConnectivityWithHTTP(Duration timeout, StreamDialerPtr dialer, std::vector<std::string> urls);

// One round of the TCP check: the TCP verdict source, else the HTTP check.
// Then, while the failure says the device has no route, more rounds 1.5 s
// apart inside the 10 s window. retried: a later round succeeded.
// The no-route phrase an error's text holds (lower-cased), or empty; never
// for a "remote error" (the server's own failure: the route works).
std::string noRouteMark(const Error& err);
struct TCPCheckOutcome {
  Error err;
  bool retried = false;
};
Task<TCPCheckOutcome> checkTCPWithLocalRetry(Duration budget, StreamDialerPtr dialer, std::vector<std::string> urls);

// The combined check: TCP error and UDP error. With deferUDP the UDP error
// may be nil while the verdict is still pending (it is then delivered to
// AttachDeferredUDPVerdict). knownUnsupported: why UDP is already known not
// to work on this route (empty when it is not known).
struct ConnectivityResult {
  Error tcp;
  Error udp;
};
Task<ConnectivityResult> checkConnectivity(StreamDialerPtr dialer, PacketListenerPtr listener, bool deferUDP,
                                           std::string knownUnsupported);

struct TCPAndUDPConnectivityResult {
  platerrors::PlatformErrorPtr tcpError;
  platerrors::PlatformErrorPtr udpError;
};
// The host's connect-time check through client, with deferral. Runs on the
// loop and waits: must not be called on the loop thread.
TCPAndUDPConnectivityResult CheckTCPAndUDPConnectivity(const ClientPtr& client);

// ---- Deferred UDP verdict --------------------------------------------------

// Subscribes apply to the UDP verdict of the last combined check: true when
// apply will be (or was just) called with it; false when no verdict is
// pending or known (apply is never called).
bool AttachDeferredUDPVerdict(PacketListenerPtr listener, std::function<void(Error verdict)> apply);
// "<generation>:pending", ":supported" or ":unsupported"; empty when idle.
std::string DeferredUDPVerdictState();
// Forgets the pending or known verdict; returns the new generation.
uint64_t deferredUDPReset();

// ---- Wiring ------------------------------------------------------------------

// Gives a tunnel the deferred verdict, the UDP check and its resolver (the
// one dnsProbeResolver() names, read at every check).
void addConnectivityTo(tun2socks::TunnelDeps& deps);
// Registers the methods "DeferredUDPVerdict" and "SetDevicePathDenied"
// (called by registerCoreMethods()).
void registerConnectivityMethods();

}  // namespace lumarin::connectivity
