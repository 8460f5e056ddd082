// The TCP check with local-network retry. Right after a network change the
// device may have no route for a second or two; a failure that says so is
// repeated instead of ending the start, unless the tunnel's own path is
// denied by policy (that lasts as long as the session, so waiting is futile).
#include <algorithm>
#include <array>
#include <cctype>

#include "base/async.h"
#include "base/log.h"
#include "lumarin/connectivity/connectivity.h"

namespace lumarin::connectivity {

namespace {

constexpr std::array<const char*, 6> kNoRoutePhrases = {
    "no route to host",
    "network is unreachable",
    "network is down",
    "socket operation was attempted to an unreachable host",
    "socket operation was attempted to an unreachable network",
    "socket operation encountered a dead network",
};

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

void note(const std::string& text) {
  log::info("connectivity: " + text);
  if (RetryNoteFn fn = retryNoteFn()) {
    try {
      fn(text);
    } catch (...) {
      // A note is never worth failing the check for.
    }
  }
}

Task<Error> oneRound(Duration budget, const StreamDialerPtr& dialer, const std::vector<std::string>& urls) {
  if (TCPVerdictSource source = tcpVerdictSource()) {
    try {
      auto [err, has] = co_await source(dialer, budget);
      if (has) co_return err;
    } catch (const std::exception& e) {
      log::error("recovered panic in the TCP connect-verdict source - running the HTTP connectivity check instead",
                 {{"panic", e.what()}});
    }
  }
  co_return co_await CheckTCPConnectivityWithHTTP(budget, dialer, urls);
}

}  // namespace

// The no-route phrase found in an error's text, or empty. An error of the
// server's own ("remote error") never counts: the route to it works.
std::string noRouteMark(const Error& err) {
  std::string text = err.text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.find("remote error") != std::string::npos) return "";
  for (const char* phrase : kNoRoutePhrases)
    if (text.find(phrase) != std::string::npos) return phrase;
  return "";
}

Task<TCPCheckOutcome> checkTCPWithLocalRetry(Duration budget, StreamDialerPtr dialer, std::vector<std::string> urls) {
  Clock& clock = Runtime::get().clock();
  const TimePoint start = clock.now();
  const TimePoint deadline = start + budget;
  bool retried = false;
  for (int round = 1;; ++round) {
    Error err = co_await oneRound(budget, dialer, urls);
    Duration elapsed = clock.now() - start;
    if (!err) {
      if (retried)
        note(format("connectivity check passed on round %d, %.1f s after it started: the device's route came back",
                    round, seconds(elapsed)));
      co_return TCPCheckOutcome{{}, retried};
    }
    std::string mark = noRouteMark(err);
    if (mark.empty()) co_return TCPCheckOutcome{err, retried};

    Duration denied = devicePathDenial();
    if (denied >= kDevicePathDenialLimit) {
      note(
          format("the device still has no route to the server (%s) after %d round(s) in %.1f s, and the tunnel's "
                 "own network path has been denied by NECP policy for %.1f s - reporting the failure now: that "
                 "denial lasts as long as the session, a new one clears it (fork NECP-DENIED)",
                 mark, round, seconds(elapsed), seconds(denied)));
      co_return TCPCheckOutcome{err, retried};
    }
    Duration left = deadline - clock.now();
    if (elapsed + kRetryPause > kRetryWindow || left - kRetryPause < kRetryMinBudget) {
      note(
          format("the device still has no route to the server (%s) after %d round(s) in %.1f s - reporting the "
                 "failure",
                 mark, round, seconds(elapsed)));
      co_return TCPCheckOutcome{err, retried};
    }
    note(
        format("the device has no route to the server yet (%s) - repeating the connectivity check in %.1f s "
               "(round %d)",
               mark, seconds(kRetryPause), round + 1));
    co_await sleepFor(kRetryPause);
    budget = deadline - clock.now();
    retried = true;
  }
}

}  // namespace lumarin::connectivity
