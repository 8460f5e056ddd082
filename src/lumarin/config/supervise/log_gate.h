// Keyed rate limiting of route-log lines. A gate lets `burst` lines per key
// through in each window of `every`; what it holds back is counted and said
// later: as a suffix on the next line of that key that passes
// (" (+3 like it since 14:02:11)") or by drainHeld() at the end of a session.
//
//   LogGate gate(10s, 1);
//   gatedRouteLog(gate, line);                 // key = gateKey(line)
//   if (auto v = gate.pass(key, line); v.pass) appendRouteLog(line + v.suffix);
//
// Keys are the lines with their varying parts (times, durations, sizes,
// counters, ports) replaced by placeholders (gateKey), so "retrying (try 2)"
// and "retrying (try 3)" share one key. A gate keeps at most 64 keys; a new
// key then pushes out the one seen least recently.
//
// Times in the texts are local wall-clock times "hh:mm:ss" of the gate's
// clock; windows run on its monotonic time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace lumarin::config {

class LogGate {
 public:
  static constexpr size_t kMaxKeys = 64;

  // clock: the runtime's clock when null (read at each call, so a test's
  // ManualClock installed later is used).
  LogGate(Duration every, int burst, Clock* clock = nullptr);

  struct Verdict {
    bool pass = false;
    // Appended by the caller to a passing line: " (+%d like it since %s)"
    // when lines of the key were held back since it last passed.
    std::string suffix;
  };
  // One line of a key. force restarts the key's window first.
  Verdict pass(std::string_view key, std::string_view line, bool force = false);

  // The held lines of every key, ordered by when each key last held one:
  // "<line> (held at hh:mm:ss, not said until now)" for one held line,
  // "<last line> (x<n> held from hh:mm:ss to hh:mm:ss, not said until now)"
  // for more. The held state is cleared.
  std::vector<std::string> drainHeld();
  // Forgets every key.
  void reset();

  Duration every() const { return every_; }
  int burst() const { return burst_; }
  size_t keys() const;

 private:
  struct Entry {
    TimePoint windowStart{};
    int passed = 0;
    int held = 0;
    WallTime firstHeld{};
    std::string lastHeldLine;
    WallTime lastHeldWall{};
    TimePoint lastHeld{};
    TimePoint lastSeen{};
  };
  Clock& clock() const;

  const Duration every_;
  const int burst_;
  Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The key of a line: times "#:#:#", durations "#d", sizes "#B", counters
// ("try 3", "4 retries", "#12", "3/5") with their digits as "#", and
// ":12345->" port arrows as ":#->".
std::string gateKey(std::string_view line);

// Appends the line to the route log when gate passes it (keyed by
// gateKey(line)), with the gate's suffix; true when it was written.
bool gatedRouteLog(LogGate& gate, std::string_view line);

// "hh:mm:ss" of a wall time in the local zone.
std::string clockText(WallTime t);

}  // namespace lumarin::config
