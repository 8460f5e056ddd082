// The host's network-path log: compact, rate-limited "[net]" lines for every
// default-path report the provider sees (acted on or ignored), plus a path
// monitor of its own that notices changes which never reach the tunnel.
//
// Repeats are held back by a keyed gate (2 lines per key per 60 s, at most 32
// keys); held lines are reported later with their count and times, so that a
// flapping network leaves a short trace instead of a flood.
//
//   auto pl = ZelqaNePathLog::shared();
//   pl->attach(platform);          // where monitors and the queue come from
//   pl->begin();                   // at the start of listening
//   pl->acted(0, secs, status, expensive, constrained, description);
//   pl->end();                     // at cancel: flushes what is held
//
// Every operation may be called from any thread. Lines are handed to the sink
// after the internal lock is released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/network_path.h"

namespace lumarin::platform {
class TunnelPlatform;
class DispatchQueue;
}  // namespace lumarin::platform

namespace lumarin::host {

// "invalid", "satisfied", "unsatisfied", "requiresConnection", "status <n>".
std::string pathStatusName(int status);
// The reason a path description gives ("reason = ..." line, else the first
// parenthesised text), when it is 1-48 letters and spaces.
std::optional<std::string> pathReason(std::string_view description);
// The monitor's interface list: "eth0 wired + wlan0 wifi", "no interface",
// tunnel interfaces left out, at most four entries and "<n> more".
std::string interfaceListText(const std::vector<platform::NetworkInterface>& interfaces);

class ZelqaNePathLog : public std::enable_shared_from_this<ZelqaNePathLog> {
 public:
  using Sink = std::function<void(const std::vector<std::string>& lines)>;
  using MonitorFactory = std::function<std::unique_ptr<platform::PathMonitor>()>;

  // The process's instance, made on first use.
  static std::shared_ptr<ZelqaNePathLog> shared();

  ZelqaNePathLog();
  ~ZelqaNePathLog();
  ZelqaNePathLog(const ZelqaNePathLog&) = delete;
  ZelqaNePathLog& operator=(const ZelqaNePathLog&) = delete;

  // Where begin() gets its monitor and where updates and checks run (a serial
  // queue "zelqa.ne.pathlog"). Without it the log still writes the provider's
  // lines, just without interface lists of its own.
  void attach(platform::TunnelPlatform& platform);
  void attach(MonitorFactory makeMonitor, std::shared_ptr<platform::DispatchQueue> queue);
  bool attached() const;

  // A fresh session: forgets gate and summaries, (re)starts the monitor.
  void begin();
  // Flushes every held line and stops the monitor.
  void end();

  // A provider path report that was not acted on: kind 0 no previous path,
  // 1 the same path, 2 the same description.
  void ignored(int kind, int status, bool expensive, bool constrained, const std::optional<std::string>& description);
  // One that was acted on: kind 0 redial scheduled, 1 caused by our own
  // settings apply (secondsSinceApply ago), 2 not satisfied.
  void acted(int kind, double secondsSinceApply, int status, bool expensive, bool constrained,
             const std::optional<std::string>& description);

  // Replaces where lines go (default: each line logged at info level).
  void setSink(Sink sink);

 private:
  struct Stamp {
    TimePoint mono{};
    WallTime wall{};
  };
  struct Held {
    Stamp window, since, lastAt, seen;
    int passed = 0;
    int held = 0;
    std::string last;
  };

  Stamp now() const;
  static std::string stamp(const Stamp& t);
  // Under mu_.
  std::string summaryLocked(int status, bool expensive, bool constrained,
                            const std::optional<std::string>& description) const;
  std::vector<std::string> gateLocked(const std::string& key, std::string line, bool flush, const Stamp& t);
  std::vector<std::string> drainLocked(bool onlyIgnored);
  void onMonitorUpdate(const platform::NetworkPath& path);
  void check(uint64_t generation);
  void emit(const std::vector<std::string>& lines);

  mutable std::mutex mu_;
  std::map<std::string, Held> gate_;
  std::optional<std::string> lastSummary_;
  std::optional<Stamp> lastReport_;
  std::optional<std::string> monText_, monSummary_, monPrev_;
  std::optional<Stamp> monAt_;
  uint64_t monGen_ = 0;
  std::unique_ptr<platform::PathMonitor> monitor_;
  MonitorFactory makeMonitor_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  Sink sink_;
};

}  // namespace lumarin::host
