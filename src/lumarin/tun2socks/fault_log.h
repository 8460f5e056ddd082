// Rate limit for logging faults caught in background tasks: one counter per
// site. The first three faults are always logged; later ones only when more
// than 5 s passed since the last logged one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumarin::tun2socks {

class FaultLog {
 public:
  // Counts a fault; returns whether to log it and, through count, how many
  // faults this site has seen.
  bool note(uint64_t* count);
  // Counts and, when allowed, logs msg at error level with the fault, the
  // count and at most 4096 bytes of the trace.
  void report(std::string_view msg, std::string_view fault, const std::string& trace);

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> lastLogged_{0};  // monotonic ns; 0: never
};

// The trace of the current thread (for fault reports).
std::string faultStack();

}  // namespace lumarin::tun2socks
