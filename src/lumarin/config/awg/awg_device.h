// One AmneziaWG device of the `awg` transport: the device (engines/awg)
// and its own client stack (engines/awg/netstack) wired into one link, and
// the build that turns a checked configuration into a running one.
//
//   auto b = co_await buildAWGDevice(ctx, cfg, flows, fallback, deps);
//   b->device->stack()->dialTCP(...);     // connections ride the tunnel
//   co_await b->device->close();
//
// The wiring: packets the device decrypts go to the stack's input; packets
// the stack emits go to the device, which encrypts them (or holds them and
// starts a handshake). Neither side keeps the other alive: each holds a weak
// reference, and the AWGDevice owns both. The device's methods run on the
// runtime's loop; so do this unit's, except stack() and the stack itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "engines/awg/device.h"
#include "engines/awg/netstack/netstack.h"
#include "lumarin/config/awg/awg_config.h"
#include "lumarin/config/awg/awg_log_policy.h"
#include "lumarin/config/awg/awg_summary.h"
#include "lumarin/config/supervise/core_slots.h"

namespace lumarin::config {

inline constexpr int kAWGDefaultMTU = 1280;
inline constexpr int kAWGMaxMTU = 65503;
inline constexpr size_t kAWGBufferFew = 512 * 1024;
inline constexpr size_t kAWGBufferMany = 128 * 1024;
inline constexpr size_t kAWGBufferMin = 4 * 1024;
inline constexpr int64_t kAWGManyFlows = 16;  // more than this: the small buffers
inline constexpr size_t kAWGQueueDepth = 128;

// The TCP buffer bounds for a number of open flows.
awg::netstack::BufferBounds awgBufferBounds(int64_t flows);

class AWGDevice {
 public:
  struct Options {
    std::vector<std::string> addresses;  // IP literals
    std::vector<std::string> dns;        // IP literals
    int mtu = kAWGDefaultMTU;
    awg::netstack::BufferBounds buffers;
    awg::Logger logger;
    Clock* clock = nullptr;
  };
  // Fails with "create awg netstack: %w".
  static Result<std::shared_ptr<AWGDevice>> create(Options o);
  ~AWGDevice();
  AWGDevice(const AWGDevice&) = delete;
  AWGDevice& operator=(const AWGDevice&) = delete;

  Error ipcSet(std::string_view uapi);
  std::string ipcGet() const;
  Error up();
  // The last handshake as the "get" document reports it.
  std::optional<WallTime> lastHandshake() const;
  // The stack stays usable as an object after close (its operations fail).
  const std::shared_ptr<awg::netstack::Netstack>& stack() const { return stack_; }
  const std::vector<boost::asio::ip::address>& localAddresses() const { return locals_; }
  const Options& options() const { return opts_; }
  awg::DeviceStats stats() const;

  // Aborts the stack's connections (their resets still leave through the
  // device), then closes the device. Idempotent.
  Task<void> close();
  bool closed() const;

 private:
  AWGDevice() = default;
  Options opts_;
  std::vector<boost::asio::ip::address> locals_;
  std::shared_ptr<awg::netstack::Netstack> stack_;
  std::shared_ptr<awg::Device> dev_;
  mutable std::mutex mu_;
  bool closed_ = false;
};
using AWGDevicePtr = std::shared_ptr<AWGDevice>;

// Closes a device exactly once: through the release action when the device
// is shared (only this holder's reference goes), otherwise directly. The
// object the retained-instance slot and the reuse slot keep.
class AWGCloser final : public CoreInstance {
 public:
  AWGCloser(AWGDevicePtr device, std::function<Task<void>()> release = {})
      : device_(std::move(device)), release_(std::move(release)) {}
  Task<void> close() override;
  const AWGDevicePtr& device() const { return device_; }
  bool closed() const;

 private:
  AWGDevicePtr device_;
  std::function<Task<void>()> release_;
  mutable std::mutex mu_;
  bool done_ = false;
};
using AWGCloserPtr = std::shared_ptr<AWGCloser>;

// The product of one build.
struct AWGBuild {
  AWGDevicePtr device;
  std::string firstHop;          // the endpoint configured into the device
  AWGSummary summary;
  std::string resolvedHost;      // the endpoint's host when it was a name
  std::string resolvedEndpoint;  // what that name resolved to (literal:port)
  AWGUplinkNotePtr uplink;
};

// What a build needs from its surroundings.
struct AWGBuildDeps {
  // The pre-tunnel resolver: an IP literal for a server name, empty when
  // none answers. Null: DNS over HTTPS to the pre-tunnel resolvers.
  std::function<Task<std::string>(Context, std::string host)> resolve;
  // Where the build's lines and the device's log go. Null: the route log.
  std::function<void(const std::string&)> log;
  Clock* clock = nullptr;
};

// The endpoint the device is given for the configured one: empty when it
// needs no resolution (an IP literal, or not host:port); the answer with the
// port for a name; the fallback's address with the port when nothing
// answers and the fallback is a literal with a port (logged); otherwise
// "awg: cannot resolve peer endpoint %q (the AmneziaWG bind accepts only IP
// literals)".
Task<Result<std::string>> awgResolveEndpoint(Context ctx, std::string endpoint, std::string fallback,
                                             const AWGBuildDeps& deps);

// Builds, configures and starts a device for cfg, sized for `flows` open
// connections. Every failing step closes what it built before returning.
Task<Result<AWGBuild>> buildAWGDevice(Context ctx, AWGConfig cfg, int64_t flows, std::string fallback,
                                      AWGBuildDeps deps);

// The process's memory of names that peer endpoints resolved to.
void awgRememberResolved(const std::string& host, const std::string& endpoint);
// The literal:port last used for the host of endpoint when that host is a
// name; empty otherwise.
std::string awgLastResolvedFor(const std::string& endpoint);

// The lines of the route selection block for a build.
std::vector<std::string> awgRouteSelectionBlock(const AWGBuild& b);

}  // namespace lumarin::config
