#include "lumarin/config/awg/awg_log_policy.h"

#include <array>

#include "base/format.h"
#include "base/runtime.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/connectivity/connectivity.h"

namespace lumarin::config {

namespace {

constexpr std::array<std::string_view, 10> kWorthy = {
    "Handshake did not complete", "Received handshake", "Sending handshake", "Received invalid",
    "Invalid MAC",                "Failed to send",     "Failed to receive", "Retrying handshake",
    "UDP bind has been updated",  "Interface state was"};

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

const char* plural(int n) { return n == 1 ? "y" : "ies"; }

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string awgSendFailureReason(std::string_view line) {
  std::string_view t = trimSpace(line);
  size_t last = t.rfind(": ");
  if (last == std::string_view::npos) return std::string(t);
  size_t before = last == 0 ? std::string_view::npos : t.rfind(": ", last - 1);
  std::string_view reason = before == std::string_view::npos ? t : t.substr(before + 2);
  return std::string(trimSpace(reason));
}

void AWGUplinkNote::saw(std::string_view line) {
  if (!contains(line, "Failed to send")) return;
  std::string reason = awgSendFailureReason(line);
  if (connectivity::noRouteMark(Error::make(reason)).empty()) return;
  Clock& c = clock_ ? *clock_ : Runtime::get().clock();
  {
    std::lock_guard lk(mu_);
    why_ = std::move(reason);
  }
  atNanos_.store(unixNanos(c.wallNow()));
}

std::string AWGUplinkNote::localSince(WallTime t) const {
  int64_t at = atNanos_.load();
  if (at == 0 || at < unixNanos(t)) return {};
  std::lock_guard lk(mu_);
  return why_;
}

AWGLogPolicy::AWGLogPolicy(std::string leg, Clock* clock)
    : leg_(std::move(leg)), clock_(clock), gate_(kGateEvery, 1, clock) {}

Clock& AWGLogPolicy::clock() const { return clock_ ? *clock_ : Runtime::get().clock(); }

std::optional<std::string> AWGLogPolicy::verbose(std::string_view fmt, std::string_view line) {
  bool worthy = false;
  for (std::string_view w : kWorthy)
    if (contains(line, w)) worthy = true;
  if (!worthy) return std::nullopt;
  const bool isLeg = !leg_.empty();
  if (isLeg && (contains(line, "UDP bind has been updated") || contains(line, "Interface state was")))
    return std::nullopt;

  std::lock_guard lk(mu_);
  if (contains(line, "Sending handshake initiation")) {
    if (isLeg || initSent_) return std::nullopt;
    initSent_ = true;
    return std::string(line);
  }
  if (contains(line, "Received handshake response")) {
    int retries = retries_;
    retries_ = 0;
    held_ = 0;
    retryLast_ = {};
    bool first = !completed_;
    completed_ = true;
    if (retries > 0) return format("%s (handshake completed after %d retr%s)", line, retries, plural(retries));
    if (isLeg || !first) return std::nullopt;
    return std::string(line) + " (handshake completed)";
  }
  if (contains(line, "Handshake did not complete") && contains(line, "retrying")) {
    ++retries_;
    TimePoint now = clock().now();
    if (retries_ == 1 || now - retryLast_ >= kRetryLineEvery) {
      std::string out(line);
      if (held_ > 0) out += format(" (+%d retries since the last line)", held_);
      held_ = 0;
      retryLast_ = now;
      return out;
    }
    ++held_;
    return std::nullopt;
  }
  if (contains(line, "Handshake did not complete") && contains(line, "giving up")) {
    int retries = retries_;
    retries_ = 0;
    held_ = 0;
    retryLast_ = {};
    return format("%s (after %d retr%s)", line, retries, plural(retries));
  }
  LogGate::Verdict v = gate_.pass(fmt, line);
  if (!v.pass) return std::nullopt;
  return std::string(line) + v.suffix;
}

std::optional<std::string> AWGLogPolicy::error(std::string_view fmt, std::string_view line) {
  LogGate::Verdict v = gate_.pass("E:" + std::string(fmt), line);
  if (!v.pass) return std::nullopt;
  return std::string(line) + v.suffix;
}

awg::Logger awgLoggerNoted(AWGUplinkNotePtr note, AWGLogPolicyPtr policy,
                           std::function<void(const std::string&)> write, Clock* clock) {
  auto emit = [policy, write, clock](const std::string& text) {
    Clock& c = clock ? *clock : Runtime::get().clock();
    std::string prefix = policy->leg().empty() ? "[awg] " : "[awg] leg " + policy->leg() + ": ";
    write("[" + clockText(c.wallNow()) + "] " + prefix + text);
  };
  awg::Logger l;
  l.verbose = [note, policy, emit](std::string_view fmt, std::string_view line) {
    note->saw(line);
    if (auto out = policy->verbose(fmt, line)) emit(*out);
  };
  l.error = [note, policy, emit](std::string_view fmt, std::string_view line) {
    note->saw(line);
    if (auto out = policy->error(fmt, line)) emit(*out);
  };
  return l;
}

}  // namespace lumarin::config
