#include "engines/xray/hooks.h"

#include "base/log.h"
#include "base/runtime.h"
#include "engines/xray/buffer.h"

namespace lumarin::xray {

const char* severityName(LogSeverity s) {
  switch (s) {
    case LogSeverity::Debug: return "Debug";
    case LogSeverity::Info: return "Info";
    case LogSeverity::Warning: return "Warning";
    case LogSeverity::Error: return "Error";
  }
  return "Unknown";
}

Globals& Globals::get() { return Runtime::get().service<Globals>(); }

void Globals::setLogHandler(LogHandler h) {
  std::lock_guard lk(mu_);
  log_ = h ? std::make_shared<const LogHandler>(std::move(h)) : nullptr;
}

void Globals::log(LogSeverity s, std::string_view message) const {
  std::shared_ptr<const LogHandler> h;
  {
    std::lock_guard lk(mu_);
    h = log_;
  }
  if (h) {
    (*h)(s, message);
    return;
  }
  log::Level l = s == LogSeverity::Error     ? log::Level::Error
                 : s == LogSeverity::Warning ? log::Level::Warn
                 : s == LogSeverity::Info    ? log::Level::Info
                                             : log::Level::Debug;
  log::write(l, std::string("xray: ") + std::string(message));
}

void Globals::setSwitches(Switches s) {
  bool low = s.lowMemory;
  {
    std::lock_guard lk(mu_);
    switches_ = std::move(s);
  }
  lowMemory_.store(low, std::memory_order_relaxed);
  // Idle buffers the process keeps: 4 MiB normally, 512 KiB when memory is
  // short.
  setBufferPoolCap(low ? 64 : 512);
}

Switches Globals::switches() const {
  std::lock_guard lk(mu_);
  return switches_;
}

void Globals::setSystemDialer(std::weak_ptr<DnsClient> dns, std::weak_ptr<OutboundManager> om) {
  std::lock_guard lk(mu_);
  dns_ = std::move(dns);
  om_ = std::move(om);
}

std::shared_ptr<DnsClient> Globals::systemDns() const {
  std::lock_guard lk(mu_);
  return dns_.lock();
}

std::shared_ptr<OutboundManager> Globals::systemOutbounds() const {
  std::lock_guard lk(mu_);
  return om_.lock();
}

}  // namespace lumarin::xray
