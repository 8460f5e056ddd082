// The check targets, the registered verdict functions and the device-path
// denial: process-wide state kept in the runtime (fresh for every test).
#include <atomic>
#include <mutex>
#include <optional>

#include "base/runtime.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/connectivity/connectivity.h"

namespace lumarin::connectivity {

namespace {

struct Settings {
  std::mutex mu;
  std::vector<std::string> urls = defaultTCPCheckURLs();
  HostPort resolver = kDefaultDNSProbeResolver;
  UDPPathIdentity pathIdentity;
  TCPVerdictSource tcpSource;
  UDPVerdictSource udpSource;
  RetryNoteFn note;
  UDPKnownUnsupportedFn knownUnsupported;
  std::optional<TimePoint> deniedSince;
  std::atomic<bool> singleRoute{false};
};

Settings& settings() { return Runtime::get().service<Settings>(); }

template <class T>
T read(T Settings::*field) {
  Settings& s = settings();
  std::lock_guard lk(s.mu);
  return s.*field;
}

template <class T>
void write(T Settings::*field, T v) {
  Settings& s = settings();
  std::lock_guard lk(s.mu);
  s.*field = std::move(v);
}

}  // namespace

std::vector<std::string> defaultTCPCheckURLs() {
  return {"http://connectivitycheck.gstatic.com/generate_204", "http://www.gstatic.com/generate_204",
          "http://cp.cloudflare.com/generate_204", "http://captive.apple.com/"};
}

void setTCPCheckURLs(std::vector<std::string> urls) { write(&Settings::urls, std::move(urls)); }
std::vector<std::string> tcpCheckURLs() { return read(&Settings::urls); }

void setDNSProbeResolver(HostPort resolver) { write(&Settings::resolver, std::move(resolver)); }
HostPort dnsProbeResolver() { return read(&Settings::resolver); }

void setSingleRouteFlag(bool on) { settings().singleRoute.store(on); }
bool singleRouteFlag() { return settings().singleRoute.load(); }

void setUDPPathIdentity(UDPPathIdentity fn) { write(&Settings::pathIdentity, std::move(fn)); }
void setTCPVerdictSource(TCPVerdictSource fn) { write(&Settings::tcpSource, std::move(fn)); }
void setUDPVerdictSource(UDPVerdictSource fn) { write(&Settings::udpSource, std::move(fn)); }
void setRetryNoteFn(RetryNoteFn fn) { write(&Settings::note, std::move(fn)); }
void setUDPKnownUnsupportedFn(UDPKnownUnsupportedFn fn) { write(&Settings::knownUnsupported, std::move(fn)); }

UDPPathIdentity udpPathIdentity() { return read(&Settings::pathIdentity); }
TCPVerdictSource tcpVerdictSource() { return read(&Settings::tcpSource); }
UDPVerdictSource udpVerdictSource() { return read(&Settings::udpSource); }
RetryNoteFn retryNoteFn() { return read(&Settings::note); }
UDPKnownUnsupportedFn udpKnownUnsupportedFn() { return read(&Settings::knownUnsupported); }

void SetDevicePathDenied(const std::string& input) {
  Settings& s = settings();
  TimePoint now = Runtime::get().clock().now();
  std::lock_guard lk(s.mu);
  if (trimSpace(input) == "1") {
    if (!s.deniedSince) s.deniedSince = now;
  } else {
    s.deniedSince.reset();
  }
}

Duration devicePathDenial() {
  std::optional<TimePoint> since = read(&Settings::deniedSince);
  if (!since) return Duration::zero();
  return Runtime::get().clock().now() - *since;
}

}  // namespace lumarin::connectivity
