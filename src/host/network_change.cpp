#include "host/network_change.h"

#include <chrono>
#include <cstdio>

#include "base/log.h"
#include "base/runtime.h"
#include "host/lumarin_error.h"
#include "host/path_log.h"

namespace lumarin::host {

namespace {

constexpr Duration kSettleDelay = std::chrono::milliseconds(1500);
// A path change this soon after our own settings apply is the apply's echo.
constexpr double kOwnApplyWindowSeconds = 3.0;
constexpr Duration kFirstProbeDelay = std::chrono::seconds(3);
constexpr Duration kSecondProbeDelay = std::chrono::seconds(8);
constexpr int kLastAttempt = 3;
constexpr int kAttempts = kLastAttempt + 1;
constexpr double kUdpReprobeAfterChangeSeconds = 15;
constexpr double kUdpReprobeAfterLadderSeconds = 5;

constexpr int kStatusSatisfied = 1;

// Process-wide: shared by every provider instance of the process.
struct RedialState {
  std::atomic<uint64_t> generation{0};
  std::mutex mu;
  double lastRebuildTime = 0;  // mu; seconds since 1970, 0 until the first rebuild
};

RedialState& redialState() { return Runtime::get().service<RedialState>(); }

bool isCurrent(uint64_t generation) { return redialState().generation.load(std::memory_order_relaxed) == generation; }

double wallSeconds() {
  return std::chrono::duration<double>(Runtime::get().clock().wallNow().time_since_epoch()).count();
}

bool satisfied(const std::optional<platform::NetworkPath>& p) {
  return p && static_cast<int>(p->status) == kStatusSatisfied;
}

// printf-style formatting for the lines whose specifiers (%d, %lld, %.0f)
// are part of their text.
template <class... A>
std::string linef(const char* fmt, A... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

std::string errorDescription(const platerrors::PlatformErrorPtr& e) { return e ? e->text() : ""; }

}  // namespace

uint64_t redialGeneration() { return redialState().generation.load(std::memory_order_relaxed); }

std::shared_ptr<NetworkChange> NetworkChange::make(std::weak_ptr<NetworkChangeHost> host) {
  return std::make_shared<NetworkChange>(std::move(host));
}

NetworkChange::~NetworkChange() {
  std::optional<uint64_t> token;
  {
    std::lock_guard lk(mu_);
    token = observerToken_;
  }
  if (!token) return;
  if (auto h = host()) (void)h->platform().removeDefaultPathObserver(*token);
}

// ---- observing the default path ----

void NetworkChange::listenForNetworkChanges() {
  auto h = host();
  if (!h) return;
  stopListeningForNetworkChanges();
  auto pathLog = ZelqaNePathLog::shared();
  if (!pathLog->attached()) pathLog->attach(h->platform());
  pathLog->begin();
  std::weak_ptr<NetworkChange> weak = weak_from_this();
  uint64_t token = h->platform().addDefaultPathObserver(
      [weak](const std::optional<platform::NetworkPath>& oldPath, const std::optional<platform::NetworkPath>& newPath) {
        if (auto self = weak.lock()) self->defaultPathChanged(oldPath, newPath);
      });
  std::lock_guard lk(mu_);
  observerToken_ = token;
}

void NetworkChange::stopListeningForNetworkChanges() {
  std::optional<uint64_t> token;
  {
    std::lock_guard lk(mu_);
    token = std::exchange(observerToken_, std::nullopt);
  }
  auto h = host();
  if (!token || !h) return;
  (void)h->platform().removeDefaultPathObserver(*token);  // an observer that is already gone is fine
}

void NetworkChange::defaultPathChanged(const std::optional<platform::NetworkPath>& oldPath,
                                       const std::optional<platform::NetworkPath>& newPath) {
  bool equal = oldPath && newPath && oldPath->isEqualToPath(*newPath);
  bool sameText = oldPath && (newPath ? oldPath->description == newPath->description : false);
  if (oldPath && !equal && !sameText) {
    auto h = host();
    if (!h) return;
    std::weak_ptr<NetworkChange> weak = weak_from_this();
    h->platform().mainQueue()->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      auto h = self->host();
      if (!h) return;
      self->handleNetworkChange(h->platform().defaultPath());
    });
    return;
  }
  int kind = !oldPath ? 0 : equal ? 1 : 2;
  int status = newPath ? static_cast<int>(newPath->status) : 0;
  ZelqaNePathLog::shared()->ignored(kind, status, newPath && newPath->isExpensive, newPath && newPath->isConstrained,
                                    newPath ? std::optional<std::string>(newPath->description) : std::nullopt);
}

// ---- a real change ----

void NetworkChange::handleNetworkChange(const std::optional<platform::NetworkPath>& path) {
  auto h = host();
  if (!h) return;
  int status = path ? static_cast<int>(path->status) : 0;
  bool expensive = path && path->isExpensive, constrained = path && path->isConstrained;
  std::optional<std::string> description = path ? std::optional<std::string>(path->description) : std::nullopt;
  auto pathLog = ZelqaNePathLog::shared();

  if (status != kStatusSatisfied) {
    pathLog->acted(2, -1, status, expensive, constrained, description);
    h->clearTunnelSettings([](Error err) {
      if (err) log::error("Failed to clear tunnel network settings: " + localizedDescription(err));
    });
    return;
  }

  // The apply time is read before this change's own re-apply: a platform
  // that finishes that apply at once must not make the change look like the
  // echo of it.
  double lastApply = h->lastSettingsApplyTime();
  double sinceApply = wallSeconds() - lastApply;
  reconnectTunnel();

  if (lastApply > 0 && sinceApply < kOwnApplyWindowSeconds) {
    pathLog->acted(1, sinceApply, status, expensive, constrained, description);
  } else {
    pathLog->acted(0, sinceApply, status, expensive, constrained, description);
    scheduleTunnelRedial();
  }

  // The core's own later verdict first; the measurement below may correct it.
  std::string verdict = h->invokeMethod("DeferredUDPVerdict", "").value;
  if (verdict.ends_with(":supported")) {
    h->setUdpSupported(true);
  } else if (verdict.ends_with(":unsupported") || verdict.ends_with(":pending")) {
    h->setUdpSupported(false);
  }

  tun2socks::TunnelPtr tunnel = h->tunnel();
  uint64_t generation = redialGeneration();
  std::weak_ptr<NetworkChange> weak = weak_from_this();
  auto main = h->platform().mainQueue();
  h->platform().globalQueue(platform::QoS::defaultQoS)->async([weak, tunnel, generation, main] {
    bool measured = tunnel ? tunnel->UpdateUDPSupport() : false;
    main->async([weak, tunnel, generation, measured] {
      auto self = weak.lock();
      if (!self) return;
      auto h = self->host();
      if (!h) return;
      bool stored = h->isUdpSupported();
      if (h->tunnel() == tunnel && isCurrent(generation)) {
        if (stored != measured) log::info(linef("UDP support: %d -> %d", stored, measured));
        h->setUdpSupported(measured);
        if (!measured) self->fkReprobeUdpLater(tunnel, generation, kUdpReprobeAfterChangeSeconds, 0);
      } else if (measured != stored) {
        log::info(linef("UDP support: %d measured before a newer network change - not stored", measured));
      }
    });
  });
}

void NetworkChange::reconnectTunnel() {
  auto h = host();
  if (!h) return;
  if (!h->hasTransportConfig() || !h->tunnel()) {
    log::error("Failed to reconnect tunnel, missing tunnel configuration.");
    return;
  }
  std::weak_ptr<NetworkChangeHost> weakHost = host_;
  h->applyTunnelSettings([weakHost](Error err) {
    if (!err) return;
    if (auto h = weakHost.lock()) h->cancelTunnelWithError(err);
  });
}

// ---- the ladder ----

void NetworkChange::scheduleTunnelRedial() {
  auto h = host();
  if (!h) return;
  uint64_t generation = redialState().generation.fetch_add(1) + 1;
  std::weak_ptr<NetworkChange> weak = weak_from_this();
  h->platform().mainQueue()->asyncAfter(kSettleDelay, [weak, generation] {
    if (!isCurrent(generation)) return;
    auto self = weak.lock();
    if (!self) return;
    auto h = self->host();
    if (!h) return;
    if (!satisfied(h->platform().defaultPath())) {
      log::info("[redial] path not satisfied at fire time — skipping restart");
      return;
    }
    double now = wallSeconds();
    double since;
    {
      auto& st = redialState();
      std::lock_guard lk(st.mu);
      since = st.lastRebuildTime == 0 ? -1 : now - st.lastRebuildTime;
      st.lastRebuildTime = now;
    }
    log::info(linef("[redial] network settled - in-process rebuild (%.0fs since the last one in this process)", since));
    self->fkRedialAttempt(0, generation);
  });
}

void NetworkChange::fkRedialAttempt(int attempt, uint64_t generation) {
  if (!isCurrent(generation)) return;
  auto h = host();
  if (!h) return;
  if (h->fkRedialStopped()) {
    log::info(linef("[redial] the tunnel was stopped — not rebuilding (attempt %d)", attempt));
    return;
  }
  if (!satisfied(h->platform().defaultPath())) {
    log::info(linef("[redial] path not satisfied — skipping (attempt %d)", attempt));
    return;
  }
  if (!h->tunnel() || !h->hasTransportConfig()) {
    log::info("[redial] no active tunnel/config — route re-apply only");
    reconnectTunnel();
    return;
  }
  h->platform().setReasserting(true);
  log::info(linef("[redial] attempt %d — in-process rebuild (fresh box) + verify", attempt));

  std::weak_ptr<NetworkChange> weak = weak_from_this();
  auto main = h->platform().mainQueue();
  h->applyTunnelSettings([weak, main, attempt, generation](Error applyErr) {
    main->async([weak, attempt, generation, applyErr] {
      if (!isCurrent(generation)) return;
      auto self = weak.lock();
      if (!self) return;
      auto h = self->host();
      if (!h) return;
      h->platform().setReasserting(true);
      // A failed apply is not the end: the routes may still be in place, and
      // the rebuild is what recovers the tunnel.
      if (applyErr) log::error("[redial] startRouting failed: " + localizedDescription(applyErr));
      (void)h->invokeMethod("ClearSingboxReuse", "");
      if (auto err = h->startTun2Socks(h->isUdpSupported())) {
        log::error("[redial] startTun2Socks failed: " + errorDescription(err) + " — retrying");
        self->fkRedialRetryOrGiveUp(attempt, generation);
        return;
      }
      std::weak_ptr<NetworkChangeHost> weakHost = self->host_;
      h->packetQueue()->async([weakHost] {
        if (auto h = weakHost.lock()) h->processPackets();
      });
      h->platform().globalQueue(platform::QoS::utility)->asyncAfter(kFirstProbeDelay, [weak, attempt, generation] {
        if (auto self = weak.lock()) self->verifyRebuild(attempt, generation);
      });
    });
  });
}

// On the utility queue. The second probe waits on the clock instead of
// blocking a queue thread for 8 s; it runs at the same moment either way.
void NetworkChange::verifyRebuild(int attempt, uint64_t generation) {
  if (!isCurrent(generation)) return;
  auto h = host();
  if (!h) return;
  InvokeMethodResult first = h->invokeMethod("TunnelLivenessProbe", "");
  if (!first.error && first.value == "0") {
    std::weak_ptr<NetworkChange> weak = weak_from_this();
    h->platform().globalQueue(platform::QoS::utility)->asyncAfter(kSecondProbeDelay, [weak, attempt, generation] {
      if (!isCurrent(generation)) return;
      auto self = weak.lock();
      if (!self) return;
      auto h = self->host();
      if (!h) return;
      InvokeMethodResult second = h->invokeMethod("TunnelLivenessProbe", "");
      Verdict v = Verdict::notVerified;
      if (!second.error && second.value == "1") {
        log::info(linef("[redial] connectivity VERIFIED on the second probe (slow handshake) — recovered (attempt %d)",
                        attempt));
        v = Verdict::verified;
      }
      self->finishAttempt(attempt, generation, v);
    });
    return;
  }
  Verdict v = Verdict::notVerified;  // no answer counts as an in-core transport that did not answer
  if (!first.error && first.value == "1") v = Verdict::verified;
  if (!first.error && first.value == "-1") v = Verdict::noInCoreTransport;
  finishAttempt(attempt, generation, v);
}

void NetworkChange::finishAttempt(int attempt, uint64_t generation, Verdict v) {
  auto h = host();
  if (!h) return;
  std::weak_ptr<NetworkChange> weak = weak_from_this();
  h->platform().mainQueue()->async([weak, attempt, generation, v] {
    auto self = weak.lock();
    if (!self) return;
    auto h = self->host();
    if (!h || !isCurrent(generation)) return;
    if (v == Verdict::notVerified) {
      self->fkRedialRetryOrGiveUp(attempt, generation);
      return;
    }
    if (v == Verdict::verified) {
      log::info(linef("[redial] connectivity VERIFIED — recovered (attempt %d)", attempt));
    } else {
      log::info(
          linef("[redial] no in-core transport to probe (plain Lumarin/Shadowsocks) — keeping the rebuilt "
                "tunnel, stopping the ladder (attempt %d)",
                attempt));
    }
    h->platform().setReasserting(false);
    self->fkReprobeUdp(h->tunnel(), generation, 1);
  });
}

void NetworkChange::fkRedialRetryOrGiveUp(int attempt, uint64_t generation) {
  if (!isCurrent(generation)) return;
  auto h = host();
  if (!h) return;
  if (attempt < kLastAttempt) {
    long long delay = (attempt + 1) * 4LL;
    log::info(linef("[redial] attempt %d still black-holed — retrying in %llds", attempt, delay));
    std::weak_ptr<NetworkChange> weak = weak_from_this();
    h->platform().mainQueue()->asyncAfter(std::chrono::seconds(delay), [weak, attempt, generation] {
      auto self = weak.lock();
      if (self && self->host()) self->fkRedialAttempt(attempt + 1, generation);
    });
    return;
  }
  tun2socks::TunnelPtr tunnel = h->tunnel();
  if (tunnel && tunnel->IsConnected()) {
    log::info(
        linef("[redial] in-process recovery exhausted after %d attempts — the rebuilt tunnel is up but its "
              "probe failed; keeping it (fail-closed), the core's liveness supervisor carries on",
              kAttempts));
    if (h->isUdpSupported()) {
      log::info("[redial] UDP left on, as stored: the rebuilt tunnel was not verified - no UDP re-probe through it");
    } else {
      fkReprobeUdpLater(tunnel, generation, kUdpReprobeAfterLadderSeconds, 1);
    }
  } else {
    log::error(
        linef("[redial] in-process recovery exhausted after %d attempts — every rebuild failed, tun2socks is "
              "DOWN: no traffic until the next network change or a Disconnect -> Connect",
              kAttempts));
  }
  h->platform().setReasserting(false);
}

// ---- UDP re-probes ----

void NetworkChange::fkReprobeUdp(tun2socks::TunnelPtr tunnel, uint64_t generation, int retriesLeft) {
  auto h = host();
  if (!h) return;
  if (!isCurrent(generation) || !tunnel || h->tunnel() != tunnel || !tunnel->IsConnected()) {
    log::info("[redial] UDP re-probe skipped: the tunnel was replaced or stopped before the probe");
    return;
  }
  std::weak_ptr<NetworkChange> weak = weak_from_this();
  auto main = h->platform().mainQueue();
  h->platform().globalQueue(platform::QoS::utility)->async([weak, main, tunnel, generation, retriesLeft] {
    bool measured = tunnel->UpdateUDPSupport();
    main->async([weak, tunnel, generation, retriesLeft, measured] {
      auto self = weak.lock();
      if (!self) return;
      auto h = self->host();
      if (!h) return;
      if (!isCurrent(generation) || h->tunnel() != tunnel) {
        log::info("[redial] UDP re-probe superseded (the tunnel was replaced or stopped) - not stored");
        return;
      }
      log::info(linef("[redial] UDP support re-probed on the current tunnel: %d -> %d", h->isUdpSupported(), measured));
      h->setUdpSupported(measured);
      if (!measured && retriesLeft > 0)
        self->fkReprobeUdpLater(tunnel, generation, kUdpReprobeAfterChangeSeconds, retriesLeft - 1);
    });
  });
}

void NetworkChange::fkReprobeUdpLater(tun2socks::TunnelPtr tunnel, uint64_t generation, double delaySeconds,
                                      int retriesLeft) {
  auto h = host();
  if (!h) return;
  std::weak_ptr<NetworkChange> weak = weak_from_this();
  h->platform().mainQueue()->asyncAfter(seconds(delaySeconds), [weak, tunnel, generation, retriesLeft] {
    auto self = weak.lock();
    if (self && self->host()) self->fkReprobeUdp(tunnel, generation, retriesLeft);
  });
}

void NetworkChange::fkRedialCancel() {
  if (auto h = host()) h->setFkRedialStopped();
  redialState().generation.fetch_add(1);
}

}  // namespace lumarin::host
