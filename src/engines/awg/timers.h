// The protocol's time constants and the settings that override them.
//
// Defaults are WireGuard's: a session is renewed after 120 s, refused after
// 180 s, a handshake is retried every 5 s and abandoned after 20 tries, and
// a receiver answers data with a keepalive after 10 s of silence. Each
// duration may be a range "lo-hi" (seconds): every use takes a fresh pick,
// so the handshake rhythm does not repeat exactly.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "engines/awg/obfuscation.h"

namespace lumarin::awg {

inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);
inline constexpr Duration kRetransmitJitterMax = std::chrono::milliseconds(333);
// A responder answers at most one initiation per peer in this time.
inline constexpr Duration kInitiationMinInterval = std::chrono::milliseconds(20);
// A peer's keys are erased after this many reject-after-times without a new handshake.
inline constexpr int kZeroKeysFactor = 3;
// Bounds a timer setting may take, in seconds.
inline constexpr uint32_t kMaxTimerSeconds = 86400;
inline constexpr uint32_t kMaxHandshakeAttemptsLimit = 10000;

struct TimerSettings {
  ValueRange rekeyAfterTime{120, 120};
  ValueRange rejectAfterTime{180, 180};
  ValueRange rekeyTimeout{5, 5};
  ValueRange keepaliveTimeout{10, 10};
  // Initiations sent for one handshake before it is given up.
  uint32_t maxHandshakeAttempts = 20;

  static Duration seconds(uint32_t s) { return std::chrono::seconds(s); }
  Duration rekeyAfter() const { return seconds(rekeyAfterTime.pick()); }
  Duration rejectAfter() const { return seconds(rejectAfterTime.pick()); }
  Duration rekeyTimeoutPick() const { return seconds(rekeyTimeout.pick()); }
  Duration keepalive() const { return seconds(keepaliveTimeout.pick()); }
  // Rules the values must meet together.
  Error check() const;
};

}  // namespace lumarin::awg
