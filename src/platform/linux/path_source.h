// The live default path: a route netlink event socket (link, address and
// route groups) read on a thread of its own, applied to a NetlinkState, and
// the path recomputed after each burst of events. Subscribers hear of every
// path that differs from the last one (as a path or as a description).
//
// Link and address events are followed by a fresh route dump, because the
// kernel removes IPv4 routes of a link or address that goes away without an
// event; lost events (a full socket buffer) lead to a full resync.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "platform/linux/netlink_state.h"
#include "platform/linux/rtnl.h"
#include "platform/network_path.h"

namespace lumarin::platform::linuxos {

class PathSource {
 public:
  using Listener = std::function<void(const NetworkPath& oldPath, const NetworkPath& newPath)>;

  // Opens its sockets in the calling thread's network namespace, reads the
  // current state, and starts its thread.
  static Result<std::unique_ptr<PathSource>> start(std::function<bool(const std::string&)> wirelessProbe);
  ~PathSource();

  // Interfaces that never count for the path (the tunnel's own).
  void ignoreInterface(int index);
  NetworkPath current() const;
  // A copy of the links, addresses and routes as last seen.
  NetlinkState snapshot() const;

  // Listeners run on the source's thread; they must not block. Once
  // unsubscribe returns, the listener is not running and never runs again.
  uint64_t subscribe(Listener l);
  void unsubscribe(uint64_t id);

  // Events seen and resyncs made, for tests and status.
  uint64_t events() const;
  uint64_t resyncs() const;

 private:
  PathSource() = default;
  Error resync(bool routesOnly);
  void run();
  void recompute();

  std::unique_ptr<RtnlSocket> events_;
  std::unique_ptr<RtnlSocket> requests_;
  int wake_ = -1;
  std::thread thread_;

  std::recursive_mutex notifyMu_;  // one recompute and its notifications at a time, so they arrive in order
  mutable std::mutex mu_;
  NetlinkState state_;
  std::set<int> ignored_;
  NetworkPath path_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t nextId_ = 1;
  uint64_t eventCount_ = 0;
  uint64_t resyncCount_ = 0;
};

}  // namespace lumarin::platform::linuxos
