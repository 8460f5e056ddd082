// The live transport: the one core-backed transport (xray, singbox, awg) that
// carries the current session, and the connection epoch that every core build
// and every session end advances.
//
// A core transport registers itself when a real build makes it the session's
// core; the supervisor, the core switch and the host's liveness probe act on
// the running core only through this interface. Everything that belongs to a
// core carries the epoch it was made for and stands down once the epoch moves
// on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"

namespace lumarin::config {

// Carried (value true) by the context of a liveness probe's dial.
inline const ContextKey<bool> kLivenessProbeMark{"liveness probe"};

class LiveTransport {
 public:
  virtual ~LiveTransport() = default;

  // "xray", "singbox" or "awg".
  virtual std::string coreKind() const = 0;
  virtual Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address) = 0;
  // A dial that must not be spread over group members (liveness probes and
  // other background dials).
  virtual Task<Result<StreamConnPtr>> dialStreamNoSpread(Context ctx, std::string address) = 0;
  // True when a failed probe should not count: the core still reports a live
  // session (the probe only failed to resolve a name, say).
  virtual bool livenessVeto() = 0;
  // The route new connections currently avoid, empty for none.
  virtual std::string avoided() = 0;
  // Lets the core move to another route after slow or failed probes; true
  // when it switched.
  virtual bool maybeSwitchRoute(int rttMs) = 0;
  // Rebuilds the core in place from fresh configuration bytes (empty: the
  // last known good one); true when a working core is in place afterwards.
  virtual Task<bool> rebuild(std::string freshConfig, uint64_t epoch) = 0;

  // Optional capabilities; the defaults are what a transport without them does.
  virtual std::vector<std::string> requiredTags() { return {}; }
  virtual bool requiredDown() { return false; }
  virtual bool evadeDeadRoute() { return false; }
  virtual void nudgeRoutes() {}
  // The configuration a redial would start from, as JSON bytes; empty for none.
  virtual std::string redialSeedConfig() { return {}; }
  virtual bool retirableBeforeSwap() { return false; }
};
using LiveTransportPtr = std::shared_ptr<LiveTransport>;

// ---- Connection epoch -------------------------------------------------------

// Advances the process's connection epoch and returns the new value.
uint64_t nextConnEpoch();
uint64_t currentConnEpoch();

// ---- Live registry ----------------------------------------------------------

void setLiveTransport(LiveTransportPtr t);
// Clears the registration; with `only`, only while that transport is the live one.
void clearLiveTransport(const LiveTransport* only = nullptr);
LiveTransportPtr liveTransport();
bool HasLiveTunnel();

// ---- Liveness probe ---------------------------------------------------------

// The plain-HTTP endpoint that answers /generate_204 and the short label the
// log lines name it by. A setting, so that tests and closed networks point it
// at their own server.
struct ConnectivityCheckEndpoint {
  std::string host = "connectivitycheck.gstatic.com";
  uint16_t port = 80;
  std::string label = "gstatic";
};
void setConnectivityCheckEndpoint(ConnectivityCheckEndpoint e);
ConnectivityCheckEndpoint connectivityCheckEndpoint();

using StreamDialFn = std::function<Task<Result<StreamConnPtr>>(Context, std::string)>;

// One liveness probe through dial: a 5 s context with the probe mark, a
// GET /generate_204 to the check endpoint, alive when the first line of the
// answer is longer than 11 bytes and begins with "HTTP/".
Task<bool> probeLiveness(StreamDialFn dial);

// The probe through the live transport's no-spread dial: 1 alive, 0 dead,
// -1 when no transport is live (the answer of "TunnelLivenessProbe").
Task<int> ProbeLiveTunnel();

}  // namespace lumarin::config
