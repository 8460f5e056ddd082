#include "lumarin/tun2socks/udp_toggle.h"

#include "base/async.h"
#include "base/log.h"

namespace lumarin::tun2socks {

namespace {

constexpr uint16_t kDNSPort = 53;

int64_t wallNs() { return Runtime::get().clock().wallNow().time_since_epoch() / std::chrono::nanoseconds(1); }

}  // namespace

ToggleUDPHandler::ToggleUDPHandler(std::shared_ptr<UDPRelayHandler> relayed, bool useFallback,
                                   std::shared_ptr<TaskGroup> tasks)
    : UseFallback(useFallback), Handler(std::move(relayed)), tasks_(std::move(tasks)) {}

std::shared_ptr<ToggleUDPHandler> ToggleUDPHandler::create(std::shared_ptr<UDPRelayHandler> relayed, bool useFallback,
                                                           std::shared_ptr<TaskGroup> tasks) {
  auto t = std::make_shared<ToggleUDPHandler>(std::move(relayed), useFallback, tasks);
  t->self_ = t;
  t->FallbackHandler = std::make_shared<DNSFallbackHandler>(
      [weak = t->self_] {
        auto toggle = weak.lock();
        return toggle && toggle->fallbackActive();
      },
      std::move(tasks));
  return t;
}

bool ToggleUDPHandler::dnsHeld() const {
  int64_t until = dnsHoldUntil.load();
  return until != 0 && wallNs() < until;
}

bool ToggleUDPHandler::fallbackActive() const { return UseFallback.load() || dnsHeld(); }

void ToggleUDPHandler::holdDNS(Duration d) { dnsHoldUntil.store(wallNs() + d.count()); }

Task<Error> ToggleUDPHandler::connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) {
  if (UseFallback.load() || (target.port == kDNSPort && dnsHeld()))
    co_return co_await FallbackHandler->connect(std::move(conn), std::move(target));
  co_return co_await Handler->connect(std::move(conn), std::move(target));
}

Error ToggleUDPHandler::receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                                  const HostPort& target) {
  const bool relayed = Handler->owns(conn);
  if (target.port == kDNSPort) {
    if (UseFallback.load() || dnsHeld() || !relayed) return FallbackHandler->receiveTo(conn, data, target);
    return Handler->receiveTo(conn, data, target);
  }
  // A flow already relayed stays relayed until it ends.
  if (relayed) return Handler->receiveTo(conn, data, target);
  if (UseFallback.load()) return FallbackHandler->receiveTo(conn, data, target);
  return Handler->receiveTo(conn, data, target);
}

void ToggleUDPHandler::routeUDPVerdict(const std::string& reason, std::function<Task<bool>()> reprobe) {
  if (!reason.empty()) {
    bool was = false;
    if (UseFallback.compare_exchange_strong(was, true)) {
      routeForcedOff.store(true);
      log::warn("in-core re-dial: the new route carries no UDP - new UDP flows use the DNS fallback",
                {{"why", reason}});
      return;
    }
    bool forced = false;
    if (routeForcedOff.compare_exchange_strong(forced, true))
      log::info(
          "UDP route: the route carries no UDP - UDP was already on the DNS fallback; re-probed when the route may "
          "carry it again",
          {{"why", reason}});
    return;
  }
  bool forced = true;
  if (!reprobe || !routeForcedOff.compare_exchange_strong(forced, false)) return;
  log::info("in-core re-dial: the new route may carry UDP again - re-probing it before UDP goes back on");
  tasks_->spawn(runReprobe(std::move(reprobe), self_), "the UDP re-probe");
}

Task<void> ToggleUDPHandler::runReprobe(std::function<Task<bool>()> reprobe, std::weak_ptr<ToggleUDPHandler> self) {
  try {
    bool ok = co_await reprobe();
    if (auto t = self.lock()) t->reprobed(ok);
  } catch (const std::exception& e) {
    if (!isCancellation(e))
      log::error("recovered panic in the UDP re-probe after an in-core re-dial", {{"panic", e.what()}});
  }
}

void ToggleUDPHandler::reprobed(bool supported) {
  UDPReprobeListenerPtr l;
  {
    std::lock_guard lk(listenerMu_);
    l = reprobeListener_;
  }
  if (l) l->OnUDPReprobed(supported);
}

void ToggleUDPHandler::setReprobeListener(UDPReprobeListenerPtr l) {
  std::lock_guard lk(listenerMu_);
  reprobeListener_ = std::move(l);
}

}  // namespace lumarin::tun2socks
