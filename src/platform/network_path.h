// The device's network path as the host sees it: whether the system has a
// usable default route, through which interfaces, and the expensive and
// constrained flags; plus the path monitor interface that reports it.
//
// Status numbers are those the original platform used (1 satisfied, 2
// unsatisfied, 3 requires a connection, 0 invalid): the host logs them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumarin::platform {

class DispatchQueue;

enum class PathStatus : int { invalid = 0, satisfied = 1, unsatisfied = 2, satisfiable = 3 };

enum class InterfaceType { other, wifi, cellular, wired, loopback };

// "wifi", "cellular", "wired", "loopback", "other".
const char* interfaceTypeName(InterfaceType t);

struct NetworkInterface {
  std::string name;
  InterfaceType type = InterfaceType::other;
  int index = 0;
  bool operator==(const NetworkInterface&) const = default;
};

struct NetworkPath {
  PathStatus status = PathStatus::invalid;
  bool isExpensive = false;
  bool isConstrained = false;
  // Interfaces that carry a default route, the preferred one first.
  std::vector<NetworkInterface> availableInterfaces;
  bool supportsIPv4 = false;
  bool supportsIPv6 = false;
  std::string gateway;       // of the preferred default route; empty when it has none
  std::string localAddress;  // the preferred interface's first IPv4 address, if any
  // The path as one line, e.g. "satisfied (Path is satisfied), interface:
  // eth0, gateway: 192.0.2.1, local: 192.0.2.10, ipv4"; "unsatisfied (No
  // network route)" without a default route.
  std::string description;

  bool isSatisfied() const { return status == PathStatus::satisfied; }
  // Same status, interfaces, gateway, address, families and flags.
  bool isEqualToPath(const NetworkPath& o) const;
};

// Builds the description from the other fields.
std::string describePath(const NetworkPath& p);

// A path monitor: after start, the handler receives the current path once
// and then every path that differs from the last one delivered, on the queue
// given to start. cancel() stops deliveries; a handler already queued may
// still run once. A monitor cannot be restarted after cancel.
class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  virtual void setUpdateHandler(std::function<void(const NetworkPath&)> handler) = 0;
  virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
  virtual void cancel() = 0;
  virtual std::optional<NetworkPath> currentPath() const = 0;
};

}  // namespace lumarin::platform
