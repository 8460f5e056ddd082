// The reconnect state: the core's verdict about the tunnel (alive, being
// repaired, asking the app for a full reconnect) kept in memory and in a
// one-line JSON file the app reads:
//   {"alive":false,"reconnecting":true,"escalate":true,"acct":402,"req":true,"ts":1700000000000}
// "escalate" appears when escalating; "acct" and "req" only on a dead
// verdict. Verdicts are written in order under one lock; file write errors
// leave the verdict in memory for the next re-stamp.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace lumarin {

inline constexpr const char* kReconnectStateFileName = "zelqa-reconnect-state";
inline constexpr size_t kReconnectStateReadLimit = 4096;
inline constexpr int kAccountCodeNoSubscription = 402;

// What the supervisor needs to know of a leg selector: while it blocks the
// tunnel itself, its own verdict stands and the supervisor only re-stamps.
class LegSelectorVerdictView {
 public:
  virtual ~LegSelectorVerdictView() = default;
  virtual bool blocked() const = 0;
};

// The file's text for a verdict at ts (Unix milliseconds).
std::string reconnectStateText(bool alive, bool reconnecting, bool escalate, int accountCode, bool requiredMark,
                               int64_t ts);

// Stores the verdict, marks it written and writes the file. An alive verdict
// clears the account code and the required mark.
Error writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate);

// The supervisor's verdict: only a re-stamp while the leg selector (when
// there is one) blocks, otherwise written.
Error supervisorVerdict(const LegSelectorVerdictView* selector, bool alive, bool reconnecting, bool escalate);

// Writes the stored verdict again with a fresh time stamp, when one was
// written by this process.
Error reconnectVerdictRestamp();

// Forgets the verdict (written mark, escalation, account code, required
// mark, published epoch) and removes the file.
void clearReconnectState();

// Removes a file left by an earlier process, unless this one has written a
// verdict.
void ClearStaleReconnectState();

// The file's content, at most 4096 bytes, only from a regular file owned by
// this user or the superuser.
Result<std::string> readReconnectStateFile();
// The same, or empty text on any error ("GetReconnectState").
std::string reconnectStateForHost();

// The account code of the last control-plane answer (0 or an account verdict
// such as 402), and the mark that the required leg is unavailable. Both
// return whether the value changed (the caller then re-stamps).
bool setReconnectAccountCode(int code);
bool setReconnectRequiredMark(bool on);

// The connection epoch whose verdict was published.
void setReconnectPublishedEpoch(uint64_t epoch);
uint64_t reconnectPublishedEpoch();

struct ReconnectStateSnapshot {
  bool alive = false;
  bool reconnecting = false;
  bool escalate = false;
  bool written = false;
  int accountCode = 0;
  bool requiredMark = false;
  uint64_t publishedEpoch = 0;
};
ReconnectStateSnapshot reconnectStateSnapshot();

}  // namespace lumarin
