// Hooks and process-wide settings of the engine.
//
// Hooks are per instance, given when it is created (InstanceDeps): they see
// every TCP connection the instance's outbounds dial themselves (not those a
// chain makes through another outbound, which that outbound's own dial
// shows). Process-wide settings live in one runtime service, Globals: the
// log handler every instance writes through, the switches that the TLS and
// memory code read, and the system dialer's DNS client and outbound manager
// (the instance that runs last owns them; the client adopts and restores).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"

namespace lumarin::xray {

class DnsClient;
class OutboundManager;

struct Hooks {
  // Runs on every TCP socket before it connects (setsockopt); an error
  // fails that attempt.
  std::function<Error(int fd)> socketController;
  // Sees every TCP connection once it is up, with the flow's context.
  std::function<void(const Context& ctx, int fd, const HostPort& server)> carrierDial;
  // Wraps every TCP connection the instance dials directly (for watching it);
  // returns the connection to use.
  std::function<StreamConnPtr(const Context& ctx, int fd, StreamConnPtr conn)> systemDialerWrapper;
};

enum class LogSeverity { Debug, Info, Warning, Error };
const char* severityName(LogSeverity s);  // "Debug", "Info", "Warning", "Error"
using LogHandler = std::function<void(LogSeverity, std::string_view message)>;

struct Switches {
  // A ClientHello to send as written (hex or base64 text; empty: none). The
  // TLS layer of this build shapes its ClientHello by fingerprint only and
  // reports a raw one as unused.
  std::string rawClientHello;
  // Post-quantum key shares in the ClientHello; OpenSSL 3.0 has none, so it
  // changes nothing yet.
  bool allowPQ = false;
  // Smaller buffer pool and per-flow queues.
  bool lowMemory = false;
  // HTTP/2 stream receive window of XHTTP (0: the transport's default); no
  // XHTTP in this build.
  uint32_t xhttpH2StreamWindow = 0;
  // How long an uplink is watched after a node's end of stream.
  Duration uplinkWatchPeriod = std::chrono::seconds(2);
};

class Globals {
 public:
  // The process's settings (a runtime service: reset between tests).
  static Globals& get();

  void setLogHandler(LogHandler h);
  // Writes through the handler; without one, through the process log.
  void log(LogSeverity s, std::string_view message) const;

  void setSwitches(Switches s);
  Switches switches() const;
  // The low-memory switch alone, for the data path (no lock).
  bool lowMemory() const { return lowMemory_.load(std::memory_order_relaxed); }

  // The system dialer's collaborators: name lookups and outbound lookups of
  // code outside an instance. Weak: a closed instance's leave nothing alive.
  void setSystemDialer(std::weak_ptr<DnsClient> dns, std::weak_ptr<OutboundManager> om);
  std::shared_ptr<DnsClient> systemDns() const;
  std::shared_ptr<OutboundManager> systemOutbounds() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const LogHandler> log_;
  Switches switches_;
  std::atomic<bool> lowMemory_{false};
  std::weak_ptr<DnsClient> dns_;
  std::weak_ptr<OutboundManager> om_;
};

}  // namespace lumarin::xray
