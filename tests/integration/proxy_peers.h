// Real proxy servers for the proxy-layer interop tests, each started on
// loopback with ports picked a moment before, and stopped by process id:
// v2ray (Debian's), trojan (Debian's), microsocks, tinyproxy, and a pinned
// xray-core built from the Go module proxy where v2ray lacks a feature.
// Also a TCP target that half-closes first, for the other direction of
// half-close tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/task_group.h"
#include "support/peers.h"

namespace lumarin::testing {

// A server process with its config file (none when configName is empty)
// in its own directory.
class ConfiguredServer {
 public:
  ConfiguredServer(std::vector<std::string> argvBeforeConfig, const std::string& configName, const std::string& config,
                   std::vector<uint16_t> ports, std::vector<std::string> argvAfterConfig = {});
  bool ready() const { return ready_; }
  std::string log() const { return child_.log(); }
  pid_t pid() const { return child_.pid(); }
  void stop() { child_.stop(); }

 private:
  TempDir dir_;
  Child child_;
  bool ready_ = false;
};

// v2ray with the given inbounds (a JSON array's elements, each with its
// "port" already set) and a freedom outbound.
std::unique_ptr<ConfiguredServer> startV2ray(const std::string& inboundsJson, std::vector<uint16_t> ports,
                                             const std::string& program = "v2ray");
// The pinned xray-core (built and cached on first use); empty when Go is
// missing or the build failed, with the reason in `why`.
std::string xrayProgram(std::string* why);

// The TLS settings of an inbound that presents the test CA's certificate.
std::string v2rayTlsSettings(const std::vector<std::string>& alpn);

// trojan (trojan-gfw) with one password; a wrong password is handed to
// `fallbackPort` on loopback.
std::unique_ptr<ConfiguredServer> startTrojan(uint16_t port, const std::string& password, uint16_t fallbackPort);
// microsocks with user/password (both empty: no authentication).
std::unique_ptr<ConfiguredServer> startMicrosocks(uint16_t port, const std::string& user, const std::string& pass);
// tinyproxy with basic auth (both empty: none).
std::unique_ptr<ConfiguredServer> startTinyproxy(uint16_t port, const std::string& user, const std::string& pass);

// Reads the `expect` bytes it is waiting for, then sends `greeting`,
// half-closes, and reads until EOF; received() is everything it read, and
// waitDone() waits for that end. (Waiting for the client's bytes first keeps
// a proxy that tears everything down at the target's end from racing them.)
class HalfCloser {
 public:
  HalfCloser(std::string expect, std::string greeting);
  ~HalfCloser();
  std::string address() const;
  std::string received() const;
  // Waits (on a host thread) until a connection has read to EOF.
  bool waitDone(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumarin::testing
