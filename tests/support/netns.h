// A network namespace of the test's own with a TUN device whose file the test
// process holds: programs run inside the namespace reach the outside only
// through the TUN device, and the test moves its packets.
//
//   auto ns = NetnsTun::create();
//   if (!ns) GTEST_SKIP() << ns.error();
//   (*ns)->startPump([&](std::span<const uint8_t> p) { stack->write(p); });
//   registerOutputFn([&](auto p) { return (*ns)->writePacket(p); });
//   auto r = (*ns)->run({"curl", "-s", "http://198.18.0.1:8080/"});
//
// The namespace's default routes (IPv4 and IPv6) point into the device, so
// no traffic leaves: whatever a program inside sends ends at the test.
// Destruction stops the pump, stops every process started here by its pid and
// deletes the namespace.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace lumarin::testing {

class NetnsTun {
 public:
  struct Options {
    std::string device = "lum0";
    std::string addr4 = "10.200.0.2/24";
    std::string addr6 = "fd00:200::2/64";  // empty: no IPv6 address or route
    int mtu = 1500;
  };

  // Fails with the reason when this machine cannot do it (not root, no
  // /dev/net/tun, no `ip`, namespaces refused); tests skip with that text.
  static std::expected<std::unique_ptr<NetnsTun>, std::string> create(Options opts);
  static std::expected<std::unique_ptr<NetnsTun>, std::string> create() { return create(Options{}); }

  ~NetnsTun();
  NetnsTun(const NetnsTun&) = delete;
  NetnsTun& operator=(const NetnsTun&) = delete;

  const std::string& name() const { return name_; }
  const Options& options() const { return opts_; }

  // Reads packets from the device on a thread of its own and hands each to
  // onPacket (on that thread) until stopPump or destruction.
  void startPump(std::function<void(std::span<const uint8_t>)> onPacket);
  void stopPump();
  // Writes one packet into the device (towards the namespace); thread-safe.
  bool writePacket(std::span<const uint8_t> packet);
  // The device's file, for a caller that reads it itself (no pump running).
  int fd() const { return tunFd_; }

  struct RunResult {
    int status = -1;  // exit status; -1 when killed or not started
    bool timedOut = false;
    std::string output;  // stdout and stderr
  };
  // Runs argv inside the namespace and waits for it; after timeout its
  // process group (led by its pid) is killed. stdin is empty unless input
  // is given.
  RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                const std::string& input = "");
  // Starts argv inside the namespace; it is stopped by pid at destruction
  // (or earlier through the returned child).
  Child& spawn(std::vector<std::string> argv, const std::string& logPath = "");

 private:
  NetnsTun() = default;
  std::vector<std::string> inNs(std::vector<std::string> argv) const;

  Options opts_;
  std::string name_;
  int tunFd_ = -1;
  std::atomic<bool> pumping_{false};
  std::thread pump_;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace lumarin::testing
