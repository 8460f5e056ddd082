#include "lumarin/config/reconnect/reconnect_state.h"

#include <mutex>

#include "base/format.h"
#include "base/runtime.h"
#include "lumarin/config/reconnect/nofollow_files.h"
#include "lumarin/config/reconnect/state_dir.h"

namespace lumarin {

namespace {

constexpr mode_t kStateFileMode = 0644;

struct ReconnectStateStore {
  std::mutex mu;
  ReconnectStateSnapshot s;
};

ReconnectStateStore& store() { return Runtime::get().service<ReconnectStateStore>(); }

// Writes the stored verdict; the caller holds the state lock so that
// verdicts reach the file in the order they were given.
Error writeLocked(const ReconnectStateSnapshot& s) {
  std::string text = reconnectStateText(s.alive, s.reconnecting, s.escalate, s.accountCode, s.requiredMark,
                                        Runtime::get().clock().unixMillis());
  return writeStateFileNoFollow(stateFilePath(kReconnectStateFileName), text, kStateFileMode);
}

}  // namespace

std::string reconnectStateText(bool alive, bool reconnecting, bool escalate, int accountCode, bool requiredMark,
                               int64_t ts) {
  std::string middle;
  if (escalate) middle += "\"escalate\":true,";
  if (!alive && accountCode == kAccountCodeNoSubscription) middle += "\"acct\":402,";
  if (!alive && requiredMark) middle += "\"req\":true,";
  return format("{\"alive\":%t,\"reconnecting\":%t,%s\"ts\":%d}", alive, reconnecting, middle, ts);
}

Error writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate) {
  auto& st = store();
  std::lock_guard lk(st.mu);
  st.s.alive = alive;
  st.s.reconnecting = reconnecting;
  st.s.escalate = escalate;
  st.s.written = true;
  if (alive) {
    st.s.accountCode = 0;
    st.s.requiredMark = false;
  }
  return writeLocked(st.s);
}

Error supervisorVerdict(const LegSelectorVerdictView* selector, bool alive, bool reconnecting, bool escalate) {
  if (selector && selector->blocked()) return reconnectVerdictRestamp();
  return writeReconnectStateEsc(alive, reconnecting, escalate);
}

Error reconnectVerdictRestamp() {
  auto& st = store();
  std::lock_guard lk(st.mu);
  if (!st.s.written) return {};
  return writeLocked(st.s);
}

void clearReconnectState() {
  auto& st = store();
  std::lock_guard lk(st.mu);
  st.s.written = false;
  st.s.escalate = false;
  st.s.accountCode = 0;
  st.s.requiredMark = false;
  st.s.publishedEpoch = 0;
  (void)removeStateFileNoFollow(stateFilePath(kReconnectStateFileName));
}

void ClearStaleReconnectState() {
  auto& st = store();
  std::lock_guard lk(st.mu);
  if (st.s.written) return;
  (void)removeStateFileNoFollow(stateFilePath(kReconnectStateFileName));
}

Result<std::string> readReconnectStateFile() {
  return readOwnStateFileNoFollow(stateFilePath(kReconnectStateFileName), kReconnectStateReadLimit);
}

std::string reconnectStateForHost() { return readReconnectStateFile().value_or(""); }

bool setReconnectAccountCode(int code) {
  auto& st = store();
  std::lock_guard lk(st.mu);
  bool changed = st.s.accountCode != code;
  st.s.accountCode = code;
  return changed;
}

bool setReconnectRequiredMark(bool on) {
  auto& st = store();
  std::lock_guard lk(st.mu);
  bool changed = st.s.requiredMark != on;
  st.s.requiredMark = on;
  return changed;
}

void setReconnectPublishedEpoch(uint64_t epoch) {
  auto& st = store();
  std::lock_guard lk(st.mu);
  st.s.publishedEpoch = epoch;
}

uint64_t reconnectPublishedEpoch() {
  auto& st = store();
  std::lock_guard lk(st.mu);
  return st.s.publishedEpoch;
}

ReconnectStateSnapshot reconnectStateSnapshot() {
  auto& st = store();
  std::lock_guard lk(st.mu);
  return st.s;
}

}  // namespace lumarin
