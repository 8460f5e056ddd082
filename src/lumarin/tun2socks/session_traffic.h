// Session traffic: the bytes the device sent into the tunnel (uplink) and
// got back (downlink), counted per session, kept across a quick rebuild of
// the tunnel and left in the "zelqa-traffic" state file when the session
// ends, for the app to read after the extension is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace lumarin::tun2socks {

inline constexpr const char* kTrafficFileName = "zelqa-traffic";
inline constexpr size_t kTrafficFileReadLimit = 4096;
// A tunnel rebuilt within this time of the last save continues its counts.
inline constexpr Duration kTrafficContinuationWindow = 5625ms;

class SessionTraffic {
 public:
  // At a tunnel's start: removes the traffic file, then continues from the
  // counts saved less than 5.625 s ago (never on the native desktop, where
  // every start is a new session) or starts from zero.
  void begin();
  // At a disconnect: keeps the counts with the time and writes the file.
  void save();

  void addUp(uint64_t n) { up_.fetch_add(n, std::memory_order_relaxed); }
  void addDown(uint64_t n) { down_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t up() const { return up_.load(std::memory_order_relaxed); }
  uint64_t down() const { return down_.load(std::memory_order_relaxed); }
  uint64_t total() const { return up() + down(); }

 private:
  std::atomic<uint64_t> up_{0}, down_{0};
  std::mutex savedMu_;
  std::optional<std::pair<uint64_t, uint64_t>> saved_;  // savedMu_
  TimePoint savedAt_{};                                 // savedMu_
};

// The file's text: uplink and downlink in decimal, one space between.
std::string trafficFileText(uint64_t up, uint64_t down);
// Exactly two unsigned decimal numbers (white space around them allowed).
std::optional<std::pair<uint64_t, uint64_t>> parseTrafficFileText(std::string_view text);
// The method "GetLastSessionTraffic": {"up":U,"down":D,"total":T} from the
// file, or empty when it is missing, unreadable or malformed.
std::string lastSessionTrafficJSON();

}  // namespace lumarin::tun2socks
