#include "lumarin/tun2socks/fault_log.h"

#include <chrono>

#include "base/log.h"
#include "base/runtime.h"
#include "lumarin/client.h"

namespace lumarin::tun2socks {

namespace {
constexpr uint64_t kAlwaysLogged = 3;
constexpr int64_t kQuietNs = 5'000'000'000;
constexpr size_t kTraceLimit = 4096;
}  // namespace

bool FaultLog::note(uint64_t* count) {
  uint64_t n = count_.fetch_add(1) + 1;
  if (count) *count = n;
  int64_t now = Runtime::get().clock().now().time_since_epoch().count();
  int64_t last = lastLogged_.load();
  if (n <= kAlwaysLogged) {
    lastLogged_.store(now);
    return true;
  }
  if (now - last <= kQuietNs) return false;
  // Of two faults racing past the quiet period, only the one that moves the
  // stamp logs.
  return lastLogged_.compare_exchange_strong(last, now);
}

void FaultLog::report(std::string_view msg, std::string_view fault, const std::string& trace) {
  uint64_t n = 0;
  if (!note(&n)) return;
  log::error(msg, {{"panic", fault}, {"count", n}, {"stack", trace.substr(0, kTraceLimit)}});
}

std::string faultStack() { return faultTrace(); }

}  // namespace lumarin::tun2socks
