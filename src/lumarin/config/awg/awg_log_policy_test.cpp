#include "lumarin/config/awg/awg_log_policy.h"

#include <gtest/gtest.h>

namespace lumarin::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRetryFmt = "%v - Handshake did not complete after %d seconds, retrying (try %d)";

std::string retryLine(int attempt) {
  return "peer(AbCd…WxYz) - Handshake did not complete after 5 seconds, retrying (try " + std::to_string(attempt) +
         ")";
}

class AWGLogPolicyTest : public ::testing::Test {
 protected:
  ManualClock clock;
  // A line without arguments is its own format, as the device logs it.
  std::optional<std::string> v(AWGLogPolicy& p, const std::string& line, const char* fmt = nullptr) {
    return p.verbose(fmt ? std::string_view(fmt) : std::string_view(line), line);
  }
};

TEST_F(AWGLogPolicyTest, UnworthyLinesAndLegOnlyDrops) {
  AWGLogPolicy standalone({}, &clock), leg("de-1", &clock);
  for (const char* line : {"peer(x) - Sending keepalive packet", "peer(x) - Receiving keepalive packet",
                           "Routine: receive incoming - started", ""}) {
    EXPECT_FALSE(v(standalone, line)) << line;
    EXPECT_FALSE(v(leg, line)) << line;
  }
  EXPECT_TRUE(v(standalone, "UDP bind has been updated"));
  EXPECT_TRUE(v(standalone, "Interface state was Down, requested Up, now Up"));
  EXPECT_FALSE(v(leg, "UDP bind has been updated"));
  EXPECT_FALSE(v(leg, "Interface state was Down, requested Up, now Up"));
}

TEST_F(AWGLogPolicyTest, InitiationAndFirstCompletionAreSaidOnce) {
  AWGLogPolicy p({}, &clock), leg("de-1", &clock);
  EXPECT_EQ(v(p, "peer(x) - Sending handshake initiation"), "peer(x) - Sending handshake initiation");
  EXPECT_FALSE(v(p, "peer(x) - Sending handshake initiation"));
  EXPECT_EQ(v(p, "peer(x) - Received handshake response"), "peer(x) - Received handshake response (handshake completed)");
  EXPECT_FALSE(v(p, "peer(x) - Received handshake response"));
  EXPECT_FALSE(v(leg, "peer(x) - Sending handshake initiation"));
  EXPECT_FALSE(v(leg, "peer(x) - Received handshake response"));
}

TEST_F(AWGLogPolicyTest, RetriesAreFoldedAndCountedIntoTheCompletion) {
  AWGLogPolicy p({}, &clock);
  EXPECT_EQ(v(p, retryLine(2), kRetryFmt), retryLine(2));  // the first retry is said
  clock.advance(5s);
  EXPECT_FALSE(v(p, retryLine(3), kRetryFmt));
  clock.advance(5s);
  EXPECT_FALSE(v(p, retryLine(4), kRetryFmt));
  clock.advance(20s);  // 30 s after the last retry line
  EXPECT_EQ(v(p, retryLine(5), kRetryFmt), retryLine(5) + " (+2 retries since the last line)");
  clock.advance(29s);
  EXPECT_FALSE(v(p, retryLine(6), kRetryFmt));
  EXPECT_EQ(v(p, "peer(x) - Received handshake response"),
            "peer(x) - Received handshake response (handshake completed after 5 retries)");
  // Counters start again after a completion: one retry is singular.
  EXPECT_EQ(v(p, retryLine(2), kRetryFmt), retryLine(2));
  EXPECT_EQ(v(p, "peer(x) - Received handshake response"),
            "peer(x) - Received handshake response (handshake completed after 1 retry)");
  EXPECT_FALSE(v(p, "peer(x) - Received handshake response"));  // no retries, not the first completion
}

TEST_F(AWGLogPolicyTest, GivingUpCarriesTheRetryCount) {
  AWGLogPolicy p({}, &clock);
  for (int i = 2; i <= 4; ++i) v(p, retryLine(i), kRetryFmt);
  const std::string give = "peer(x) - Handshake did not complete after 20 attempts, giving up";
  EXPECT_EQ(v(p, give), give + " (after 3 retries)");
  EXPECT_EQ(v(p, give), give + " (after 0 retries)");
  EXPECT_EQ(v(p, retryLine(2), kRetryFmt), retryLine(2));  // counting restarted
}

TEST_F(AWGLogPolicyTest, OtherLinesAndErrorsGoThroughATenSecondGatePerFormat) {
  AWGLogPolicy p({}, &clock);
  const char* fmt = "Received invalid initiation message from %s";
  EXPECT_EQ(v(p, "Received invalid initiation message from 1.2.3.4:5", fmt),
            "Received invalid initiation message from 1.2.3.4:5");
  EXPECT_FALSE(v(p, "Received invalid initiation message from 6.7.8.9:1", fmt));
  EXPECT_FALSE(v(p, "Received invalid initiation message from 6.7.8.9:2", fmt));
  // The same format as an error line is a key of its own.
  EXPECT_TRUE(p.error(fmt, "Received invalid initiation message from 6.7.8.9:3"));
  EXPECT_FALSE(p.error(fmt, "Received invalid initiation message from 6.7.8.9:4"));
  clock.advance(10s);
  auto again = v(p, "Received invalid initiation message from 6.7.8.9:5", fmt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("Received invalid initiation message from 6.7.8.9:5 (+2 like it since "));
}

TEST_F(AWGLogPolicyTest, TheLoggerNotesLocalRefusalsAndPrefixesItsLines) {
  auto note = std::make_shared<AWGUplinkNote>(&clock);
  std::vector<std::string> lines;
  auto write = [&](const std::string& l) { lines.push_back(l); };
  awg::Logger standalone =
      awgLoggerNoted(note, std::make_shared<AWGLogPolicy>("", &clock), write, &clock);
  awg::Logger leg = awgLoggerNoted(note, std::make_shared<AWGLogPolicy>("de-1", &clock), write, &clock);
  WallTime before = clock.wallNow();
  standalone.errorf("%v - Failed to send %s: %v", "peer(x)", "handshake initiation",
                    "write udp 10.0.0.2:4->10.0.0.1:5: sendto: connection refused");
  EXPECT_EQ(note->localSince(before), "");  // not a local refusal
  clock.advance(1s);
  standalone.errorf("%v - Failed to send %s: %v", "peer(x)", "handshake initiation",
                    "write udp 10.0.0.2:4->10.0.0.1:5: sendto: network is unreachable");
  EXPECT_EQ(note->localSince(before), "sendto: network is unreachable");
  EXPECT_EQ(note->localSince(clock.wallNow() + 1ns), "");
  leg.verbosef("%v - Received handshake response", "peer(x)");
  leg.verbosef("Received invalid response message from %s", "10.0.0.1:5");
  // The second failure was held by the gate (same format within 10 s), yet
  // noted; the leg says nothing of a first completion.
  ASSERT_EQ(lines.size(), 2u);
  std::string stamp = "[" + clockText(clock.wallNow()) + "] ";
  EXPECT_EQ(lines[0], "[" + clockText(before) +
                          "] [awg] peer(x) - Failed to send handshake initiation: write udp "
                          "10.0.0.2:4->10.0.0.1:5: sendto: connection refused");
  EXPECT_EQ(lines[1], stamp + "[awg] leg de-1: Received invalid response message from 10.0.0.1:5");
}

TEST(AWGSendFailureReason, LastTwoParts) {
  EXPECT_EQ(awgSendFailureReason(" a: b: c: d "), "c: d");
  EXPECT_EQ(awgSendFailureReason("only"), "only");
  EXPECT_EQ(awgSendFailureReason("x: y"), "x: y");
}

}  // namespace
}  // namespace lumarin::config
