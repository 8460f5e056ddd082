// Announcing a configuration's uplinks to a platform hook before it is
// dialled, on platforms whose DNS filter must exempt the tunnel's own
// servers first. This platform installs no hook, so announcing does
// nothing; the step is here for the hosts that do.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lumarin/config/supervise/uplink_walk.h"

namespace lumarin::config {

struct UplinkAnnounceDeps {
  // Receives "[zq-uplinks] " and every uplink announced so far; absent: no
  // hook, nothing is announced.
  std::function<void(const std::string& line)> hook;
  // The time the hook needs before the configuration is dialled.
  std::chrono::milliseconds settle{0};
  // The reconnect log.
  std::function<void(const std::string& line)> log;
  UplinkConverters converters = defaultUplinkConverters();
};

class UplinkAnnouncer {
 public:
  explicit UplinkAnnouncer(UplinkAnnounceDeps deps) : deps_(std::move(deps)) {}

  // Hands the uplinks of configJSON that were not announced before to the
  // hook (at most 64 are remembered). Returns how long the caller must wait
  // before dialling: the settle time when something new was announced,
  // otherwise zero.
  std::chrono::milliseconds announce(std::string_view configJSON);

 private:
  UplinkAnnounceDeps deps_;
  std::mutex mu_;
  std::set<std::string> announced_;
};

}  // namespace lumarin::config
