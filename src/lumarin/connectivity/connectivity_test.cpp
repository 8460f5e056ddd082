// The checks with scripted dialers and listeners on a manual clock, the
// deferred verdict's states, and the HTTP check against a local server.
#include "lumarin/connectivity/connectivity.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "base/async.h"
#include "base/direct.h"
#include "base/log.h"
#include "lumarin/methods.h"
#include "lumarin/tun2socks/tunnel_deps.h"
#include "support/servers.h"

namespace lumarin::connectivity {
namespace {

namespace t = lumarin::testing;

// ---- Scripted peers ----------------------------------------------------------

// A connection to a server that answers any request with a 204.
class AnsweringConn final : public StreamConn {
 public:
  // Only the first read answers: it copies the fixed 204 status line, cut to the buffer's size,
  // and sets answered_. Every later read fails with EOF. A 10-byte buffer therefore gets only the
  // first 10 bytes, and the rest of the reply is never delivered.
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (answered_) co_return fail(eofError());
    answered_ = true;
    static const std::string kReply = "HTTP/1.1 204 No Content\r\n\r\n";
    size_t n = std::min(buf.size(), kReply.size());
    std::copy_n(kReply.begin(), n, buf.begin());
    co_return n;
  }
  // Reports the whole request as written without keeping it, so any request the check sends is
  // accepted.
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { co_return buf.size(); }
  Error close() override { return {}; }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"10.0.0.2", 40000}; }
  HostPort remoteAddr() const override { return {"10.0.0.1", 80}; }
  Task<Error> closeWrite() override { co_return Error{}; }
  Error closeRead() override { return {}; }

 private:
  // Set by the first read, so one connection yields exactly one reply and then end of stream.
  bool answered_ = false;
};

// A dialer that plays a script: each dial takes the next step ("" connects,
// "hang" waits for the context, anything else fails with that text); the
// last step repeats.
struct ScriptedDialer {
  std::mutex mu;
  std::deque<std::string> steps;
  std::vector<std::string> addresses;

  // The address is recorded under the lock before the step is acted on, so dials() also counts
  // attempts that hang or fail. The front step is popped only while more than one remains. For
  // example, steps {"refused", "hang"} refuse the first dial and hang every later one. The step is
  // copied out so that a hanging dial does not hold the mutex.
  static Task<Result<StreamConnPtr>> dial(std::shared_ptr<ScriptedDialer> self, Context ctx, std::string address) {
    std::string step;
    {
      std::lock_guard lk(self->mu);
      self->addresses.push_back(address);
      step = self->steps.front();
      if (self->steps.size() > 1) self->steps.pop_front();
    }
    if (step.empty()) co_return std::make_unique<AnsweringConn>();
    if (step == "hang") {
      // Returns the context's own error once it is done, which is where the "context deadline
      // exceeded" inner text in the deadline cases comes from.
      co_await waitDone(ctx);
      co_return fail(ctx.err());
    }
    // The expected strings show this text wrapped as "(ERR_INTERNAL_ERROR) <step>" inside the
    // check's own error.
    co_return fail(Error::make(step));
  }
  // Number of dials so far, taken from the recorded addresses.
  int dials() {
    std::lock_guard lk(mu);
    return static_cast<int>(addresses.size());
  }
};

// Wraps the script as a tunneled dialer labelled "server:1". The lambda holds its own shared_ptr,
// so the script outlives the test's handle while dials are still running.
StreamDialerPtr scriptedDialer(const std::shared_ptr<ScriptedDialer>& script) {
  return std::make_shared<const StreamDialer>(StreamDialer{
      {ConnType::Tunneled, "server:1"},
      [script](Context ctx, std::string a) { return ScriptedDialer::dial(script, std::move(ctx), std::move(a)); }});
}

// A packet socket whose reads play a script of (reply, source) pairs; an
// empty script waits for the read deadline.
struct ScriptedReplies {
  std::mutex mu;
  // Consumed front first by every connection that shares this struct; each entry gives the payload
  // and the source address that readFrom reports.
  std::deque<std::pair<std::string, HostPort>> replies;
  // Counts writeTo calls across all connections made from one ScriptedReplies;
  // UDPProbeRunsAgainAfterTheRouteCameBack expects two probes of four queries, so 8.
  int writes = 0;
};

class ScriptedPacketConn final : public PacketConn {
 public:
  explicit ScriptedPacketConn(std::shared_ptr<ScriptedReplies> s) : s_(std::move(s)) {}
  // Pops at most one reply under the lock. With the script empty, it sleeps until the read
  // deadline on the runtime clock and then fails with a timeout, so under the manual clock only
  // advancing time ends the wait. Without a deadline it fails at once. The payload is cut to the
  // buffer's size.
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    std::optional<std::pair<std::string, HostPort>> next;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->replies.empty()) {
        next = s_->replies.front();
        s_->replies.pop_front();
      }
    }
    if (!next) {
      if (deadline_) co_await sleepUntil(*deadline_);
      co_return fail(timeoutError());
    }
    size_t n = std::min(buf.size(), next->first.size());
    std::copy_n(next->first.begin(), n, buf.begin());
    co_return std::make_pair(n, next->second);
  }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort&) override {
    std::lock_guard lk(s_->mu);
    ++s_->writes;
    co_return buf.size();
  }
  Error close() override { return {}; }
  // Remembered only for the empty-script wait in readFrom.
  void setReadDeadline(std::optional<TimePoint> t) override { deadline_ = t; }
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"10.0.0.2", 5353}; }

 private:
  std::shared_ptr<ScriptedReplies> s_;
  std::optional<TimePoint> deadline_;
};

// Each listen creates a new connection over the same shared replies. The inner coroutine takes s
// as a parameter, so the pointer lives in the coroutine frame and not in a capture of a lambda
// object that may already be gone when the task resumes.
PacketListenerPtr scriptedListener(std::shared_ptr<ScriptedReplies> s) {
  return std::make_shared<const PacketListener>(
      PacketListener{{ConnType::Tunneled, "server:1"}, [s](Context) -> Task<Result<PacketConnPtr>> {
                       return [](std::shared_ptr<ScriptedReplies> s) -> Task<Result<PacketConnPtr>> {
                         co_return std::make_unique<ScriptedPacketConn>(s);
                       }(s);
                     }});
}

// Probe target for the DNS tests; a reply counts only if it comes from exactly this host and port.
const HostPort kResolver{"192.0.2.53", 53};

// ---- Fixture -------------------------------------------------------------------

class ConnectivityTest : public ::testing::Test {
 protected:
  // Log records go to a memory sink so tests can search them. Installing the manual clock means
  // timeouts expire only when run() or a test advances it. The check URLs, probe resolver and
  // retry-note hook are reset before each test.
  void SetUp() override {
    log::setSinks({sink_});
    registerConnectivityMethods();
    addConnectivityTo(deps_);
    Runtime::get().setClock(clock_);
    setTCPCheckURLs({"http://probe.test/generate_204"});
    setDNSProbeResolver(kResolver);
    setRetryNoteFn([this](const std::string& n) {
      std::lock_guard lk(notesMu_);
      notes_.push_back(n);
    });
  }
  // Advances 20 s of manual time in 100 ms steps, enough to run out the longest timers used here,
  // then drains the loop and restores stderr logging at Warn.
  void TearDown() override {
    // Let background probes finish before the runtime is reset.
    for (int i = 0; i < 200; ++i) clock_->advance(100ms);
    drainLoop();
    log::setSinks({log::stderrSink(log::Level::Warn)});
  }

  // Runs op on the loop, moving the manual clock 100 ms at a time whenever
  // the loop has nothing else to do.
  template <class T>
  T run(Task<T> op) {
    // The completion handler fills the promise from the executor. p is captured by reference,
    // which holds because run does not return until the future is ready.
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(Runtime::get().executor(), std::move(op), [&p](std::exception_ptr ex, T v) {
      if (ex)
        p.set_exception(ex);
      else
        p.set_value(std::move(v));
    });
    // Each round drains the loop up to 16 times and then advances the clock 100 ms only if op is
    // still pending. A 5 s timeout therefore completes after about 50 advances, and 100000 rounds
    // allow up to 10000 s of manual time.
    for (int i = 0; i < 100000; ++i) {
      for (int j = 0; j < 16; ++j) drainLoop();
      if (f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      clock_->advance(100ms);
    }
    return f.get();
  }
  // Drains queued work without moving the clock, for results that are already due, such as a
  // verdict just sent on a queue.
  void settleLoop() {
    for (int i = 0; i < 8; ++i) drainLoop();
  }
  std::vector<std::string> notes() {
    std::lock_guard lk(notesMu_);
    return notes_;
  }
  // Requires both the level and the whole message to match exactly.
  bool logged(log::Level level, const std::string& msg) {
    for (const auto& r : sink_->records())
      if (r.level == level && r.message == msg) return true;
    return false;
  }
  // Looks only at the first record with that message; "<absent>" marks a missing record or key.
  std::string attr(const std::string& msg, const std::string& key) {
    for (const auto& r : sink_->records())
      if (r.message == msg)
        for (const auto& a : r.attrs)
          if (a.key == key) return a.value;
    return "<absent>";
  }

  // Filled by addConnectivityTo in SetUp; DeferredVerdictLifecycle reaches the reset and attach
  // hooks through it.
  tun2socks::TunnelDeps deps_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::mutex notesMu_;
  std::vector<std::string> notes_;
};

// Maps a null error to "<nil>" so success can be compared as a string alongside error texts.
std::string text(const Error& e) { return e ? e.text() : "<nil>"; }

// ---- DNS probe -------------------------------------------------------------------

TEST_F(ConnectivityTest, DNSProbeAnswers) {
  // Shared prefix of the timeout cases; each case appends the count of reads that had an empty
  // source address out of the four attempts.
  const std::string timedOut = "(ERR_PROXY_SERVER_UDP_NOT_SUPPORTED) UDP connectivity check timed out ";
  struct Case {
    const char* name;
    std::deque<std::pair<std::string, HostPort>> replies;
    std::string want;
  };
  const HostPort stranger{"192.0.2.54", 53};
  // Any reply from the resolver counts, even an empty one. A reply from the right host but wrong
  // port is skipped and the next read is used. Strangers and empty sources never count. "nil
  // address then silence" shows that only empty-source reads are tallied, giving 1 of 4.
  const std::vector<Case> cases = {
      {"full reply", {{std::string(40, 'x'), kResolver}}, "<nil>"},
      {"one-byte reply", {{"x", kResolver}}, "<nil>"},
      {"empty reply", {{"", kResolver}}, "<nil>"},
      {"wrong port, then right", {{"x", {"192.0.2.53", 5353}}, {"x", kResolver}}, "<nil>"},
      {"wrong source only",
       {{"x", stranger}, {"x", stranger}, {"x", stranger}, {"x", stranger}},
       timedOut + "(nil-addr reads: 0 of 4 attempts)"},
      {"no source address",
       {{"x", {}}, {"x", {}}, {"x", {}}, {"x", {}}},
       timedOut + "(nil-addr reads: 4 of 4 attempts)"},
      {"silence", {}, timedOut + "(nil-addr reads: 0 of 4 attempts)"},
      {"nil address then silence", {{"x", {}}}, timedOut + "(nil-addr reads: 1 of 4 attempts)"},
  };
  for (const auto& c : cases) {
    // A new reply script per case, so replies left over from one case cannot answer the next.
    auto s = std::make_shared<ScriptedReplies>();
    s->replies = c.replies;
    Error e = run(CheckUDPConnectivityWithDNS(scriptedListener(s), kResolver));
    EXPECT_EQ(text(e), c.want) << c.name;
  }
}

TEST_F(ConnectivityTest, DNSProbeThroughARealSocket) {
  // A real socket needs the system clock; the manual clock would never move its deadlines.
  Runtime::get().setClock(std::make_shared<SystemClock>());
  t::UdpEcho echo;  // answers from the address it was asked at
  Error e = blockOn(CheckUDPConnectivityWithDNS(newUdpListener(), echo.address()));
  EXPECT_FALSE(e) << e.text();
  // A listener whose listen fails at once, to check that the failure is wrapped in the
  // UDP-not-supported error.
  auto broken = std::make_shared<const PacketListener>(PacketListener{
      {}, [](Context) -> Task<Result<PacketConnPtr>> {
        return []() -> Task<Result<PacketConnPtr>> { co_return fail(Error::make("socket: too many open files")); }();
      }});
  EXPECT_EQ(text(blockOn(CheckUDPConnectivityWithDNS(broken, echo.address()))),
            "(ERR_PROXY_SERVER_UDP_NOT_SUPPORTED) failed to listen for UDP packets: (ERR_INTERNAL_ERROR) socket: too "
            "many open files");
}

// ---- HTTP check ------------------------------------------------------------------

TEST_F(ConnectivityTest, HTTPCheckOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::deque<std::string> steps;
    Duration timeout;
    std::string want;
  };
  // These cases show an empty list and an https URL failing without an error code prefix, a zero
  // timeout failing before any answer, the first dial error being reported when all URLs fail, one
  // answering URL being enough, and hanging dials ending with the deadline error.
  const std::vector<Case> cases = {
      {"empty list", {}, {""}, 5s, "test url list is empty"},
      {"zero timeout", {"http://a/"}, {""}, 0s, "context deadline exceeded"},
      {"answer", {"http://a/generate_204"}, {""}, 5s, "<nil>"},
      {"https refused",
       {"https://a/"},
       {""},
       5s,
       "connectivity test currently only supports \"http\", found \"https\""},
      {"dial failure",
       {"http://a/"},
       {"dial tcp 10.0.0.1:80: connect: connection refused"},
       5s,
       "(ERR_PROXY_SERVER_UNREACHABLE) failed to dial to the server: (ERR_INTERNAL_ERROR) dial tcp 10.0.0.1:80: "
       "connect: connection refused"},
      {"first error is reported",
       {"http://a/", "http://b/"},
       {"first", "second"},
       5s,
       "(ERR_PROXY_SERVER_UNREACHABLE) failed to dial to the server: (ERR_INTERNAL_ERROR) first"},
      {"one of several answers", {"http://a/", "http://b/", "http://c/"}, {"refused", "refused", ""}, 5s, "<nil>"},
      {"deadline",
       {"http://a/", "http://b/"},
       {"hang"},
       5s,
       "(ERR_PROXY_SERVER_UNREACHABLE) connectivity check timed out: (ERR_INTERNAL_ERROR) context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<ScriptedDialer>();
    script->steps = c.steps;
    TimePoint start = clock_->now();
    Error e = run(CheckTCPConnectivityWithHTTP(c.timeout, scriptedDialer(script), c.urls));
    EXPECT_EQ(text(e), c.want) << c.name;
    // The check must finish within its timeout plus one 100 ms step of run(), the granularity at
    // which manual time moves.
    EXPECT_LE(clock_->now() - start, c.timeout + 100ms) << c.name;
  }
}

TEST_F(ConnectivityTest, HTTPCheckStaggersLaterURLsAndHostsDefaultToPort80) {
  auto script = std::make_shared<ScriptedDialer>();
  // A single step repeats, so every URL is refused and each one gets dialled.
  script->steps = {"refused"};
  std::vector<std::string> urls = {"http://a/generate_204", "http://b:8080/", "http://[2001:db8::1]/generate_204",
                                   "http://d/generate_204"};
  TimePoint start = clock_->now();
  Error e = run(CheckTCPConnectivityWithHTTP(25s, scriptedDialer(script), urls));
  EXPECT_TRUE(e);
  std::lock_guard lk(script->mu);
  // The first URL is dialled first. The rest are compared as a set because their staggered starts
  // may run in any order. A missing port becomes 80, and a bracketed IPv6 host keeps its brackets.
  ASSERT_EQ(script->addresses.size(), 4u);
  EXPECT_EQ(script->addresses[0], "a:80");
  std::set<std::string> rest(script->addresses.begin() + 1, script->addresses.end());
  EXPECT_EQ(rest, (std::set<std::string>{"b:8080", "[2001:db8::1]:80", "d:80"}));
  // The later URLs start 0.5 to 3 s after the first.
  Duration took = clock_->now() - start;
  EXPECT_GE(took, 500ms);
  // The upper bound is the 3 s stagger limit plus one 100 ms clock step.
  EXPECT_LE(took, 3100ms);
}

TEST_F(ConnectivityTest, SingleRouteEndsAtTheFirstUnreachableServer) {
  // Without the flag, the refused first URL leaves the hanging second one running until the 5 s
  // deadline. With it, the first refusal ends the check.
  for (bool single : {false, true}) {
    setSingleRouteFlag(single);
    auto script = std::make_shared<ScriptedDialer>();
    script->steps = {"refused", "hang"};
    Error e = run(CheckTCPConnectivityWithHTTP(5s, scriptedDialer(script), {"http://a/", "http://b/"}));
    EXPECT_EQ(text(e), single ? "(ERR_PROXY_SERVER_UNREACHABLE) failed to dial to the server: (ERR_INTERNAL_ERROR) "
                                "refused"
                              : "(ERR_PROXY_SERVER_UNREACHABLE) connectivity check timed out: (ERR_INTERNAL_ERROR) "
                                "context deadline exceeded")
        << single;
  }
}

TEST_F(ConnectivityTest, HTTPCheckAgainstALocalServer) {
  // The system clock is needed for a real HTTP server.
  Runtime::get().setClock(std::make_shared<SystemClock>());
  t::HttpServer server([](const t::RecordedRequest&) { return t::httpResponse("204 No Content", ""); });
  Error e = blockOn(CheckTCPConnectivityWithHTTP(5s, newTcpDialer(), {server.base() + "/generate_204?x=1"}));
  EXPECT_FALSE(e) << e.text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The probe is a HEAD request that keeps the path and query, with a Host header naming the
  // address and port that were dialled.
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "/generate_204?x=1");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));

  // A server that closes without a word fails the read.
  t::HttpServer mute([](const t::RecordedRequest&) { return std::string(); });
  // The mute server replies with an empty string, and the check reports the resulting EOF as a
  // read failure.
  e = blockOn(CheckTCPConnectivityWithHTTP(5s, newTcpDialer(), {mute.base() + "/"}));
  EXPECT_EQ(text(e),
            "(ERR_PROXY_SERVER_READ_FAILURE) failed to read HTTP HEAD response from the server: "
            "(ERR_INTERNAL_ERROR) EOF");
}

// ---- Local-network retry ---------------------------------------------------------

TEST_F(ConnectivityTest, NoRouteMarks) {
  // The mark is returned in lower case even when the text is capitalized. The TLS remote error
  // yields nothing although it contains a listed phrase, and refusal is not a no-route error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dial tcp 1.2.3.4:80: connect: no route to host", "no route to host"},
      {"connect: Network is unreachable", "network is unreachable"},
      {"write: network is down", "network is down"},
      {"A socket operation was attempted to an unreachable host.",
       "socket operation was attempted to an unreachable host"},
      {"remote error: tls: network is unreachable", ""},
      {"connection refused", ""},
      // The first phrase of the list wins, whatever its place in the text.
      {"network is down, no route to host", "no route to host"},
  };
  for (const auto& [err, mark] : cases) EXPECT_EQ(noRouteMark(Error::make(err)), mark) << err;
}

TEST_F(ConnectivityTest, LocalNetworkRetry) {
  const std::string noRoute = "dial tcp 10.0.0.1:80: connect: no route to host";
  struct Case {
    const char* name;
    std::deque<std::string> steps;
    // A value of zero or more marks the path as denied and then advances the clock by that much,
    // so the denial's age at check time equals this value.
    Duration denied;  // < 0: not denied
    int dials;
    bool ok, retried;
    std::vector<std::string> notes;
  };
  // Rounds are 1.5 s apart, so 7 rounds span 6 × 1.5 = 9.0 s before the window gives up. A denial
  // already 2 s old stops after round one, but one 1 s old keeps retrying. Errors without a
  // no-route mark are never retried and leave no notes.
  const std::vector<Case> cases = {
      {"window runs out",
       {noRoute},
       -1s,
       7,
       false,
       true,
       {"the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 2)",
        "the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 3)",
        "the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 4)",
        "the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 5)",
        "the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 6)",
        "the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 7)",
        "the device still has no route to the server (no route to host) after 7 round(s) in 9.0 s - reporting the "
        "failure"}},
      {"route comes back",
       {noRoute, "connect: network is unreachable", ""},
       -1s,
       3,
       true,
       true,
       {"the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 2)",
        "the device has no route to the server yet (network is unreachable) - repeating the connectivity check in "
        "1.5 s (round 3)",
        "connectivity check passed on round 3, 3.0 s after it started: the device's route came back"}},
      {"path denied",
       {noRoute},
       2s,
       1,
       false,
       false,
       {"the device still has no route to the server (no route to host) after 1 round(s) in 0.0 s, and the tunnel's "
        "own network path has been denied by NECP policy for 2.0 s - reporting the failure now: that denial lasts as "
        "long as the session, a new one clears it (fork NECP-DENIED)"}},
      {"denied only briefly",
       {noRoute, ""},
       1s,
       2,
       true,
       true,
       {"the device has no route to the server yet (no route to host) - repeating the connectivity check in 1.5 s "
        "(round 2)",
        "connectivity check passed on round 2, 1.5 s after it started: the device's route came back"}},
      {"remote error", {"remote error: tls: network is unreachable"}, -1s, 1, false, false, {}},
      {"refused", {"connect: connection refused"}, -1s, 1, false, false, {}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(notesMu_);
      notes_.clear();
    }
    // Clears any denial left by the previous case before optionally recording a new one; " 1\n"
    // shows that surrounding whitespace is accepted.
    SetDevicePathDenied("0");
    if (c.denied >= 0s) {
      SetDevicePathDenied(" 1\n");
      clock_->advance(c.denied);
    }
    auto script = std::make_shared<ScriptedDialer>();
    script->steps = c.steps;
    // Uses the fixture's single URL, so the dial count equals the number of rounds.
    auto out = run(checkTCPWithLocalRetry(kTCPCheckBudget, scriptedDialer(script), tcpCheckURLs()));
    EXPECT_EQ(!out.err, c.ok) << c.name << ": " << text(out.err);
    EXPECT_EQ(out.retried, c.retried) << c.name;
    EXPECT_EQ(script->dials(), c.dials) << c.name;
    EXPECT_EQ(notes(), c.notes) << c.name;
  }
  // The same note also reaches the log at Info, prefixed with "connectivity: ".
  EXPECT_TRUE(logged(log::Level::Info,
                     "connectivity: connectivity check passed on round 3, 3.0 s after it started: "
                     "the device's route came back"));
}

TEST_F(ConnectivityTest, TCPVerdictSourceAnswersInsteadOfTheProbe) {
  auto script = std::make_shared<ScriptedDialer>();
  // Any dial fails with this text, so a nonzero dial count shows that the source was bypassed.
  script->steps = {"should not be dialled"};
  struct Case {
    int mode;  // 0: verdict ok, 1: verdict error, 2: no verdict, 3: fault
    std::string want;
    int dials;
  };
  for (const Case& c : std::vector<Case>{{0, "<nil>", 0}, {1, "core says no", 0}, {2, "", 1}, {3, "", 1}}) {
    // A static lets the captureless lambda read the current mode. The inner coroutine receives
    // budget as a parameter, which keeps it in the coroutine frame.
    static int mode;
    mode = c.mode;
    setTCPVerdictSource([](const StreamDialerPtr&, Duration budget) -> Task<std::pair<Error, bool>> {
      return [](Duration b) -> Task<std::pair<Error, bool>> {
        // Answering "wrong budget" makes the ok and error cases fail if the check passes any
        // budget other than kTCPCheckBudget.
        if (b != kTCPCheckBudget) co_return std::make_pair(Error::make("wrong budget"), true);
        if (mode == 3) throw std::runtime_error("boom");
        // The bool says whether the source has a verdict: modes 0 and 1 answer without any dial,
        // while mode 2 declines and the HTTP probe runs once. Mode 3 throws, and the check is
        // expected to catch it and probe instead.
        co_return std::make_pair(mode == 1 ? Error::make("core says no") : Error{}, mode != 2);
      }(budget);
    });
    // The script is shared across cases, so dials are counted as a difference.
    int before = script->dials();
    auto out = run(checkTCPWithLocalRetry(kTCPCheckBudget, scriptedDialer(script), tcpCheckURLs()));
    // The texts for modes 2 and 3 come from the fallback probe and are not checked; only their
    // dial counts are.
    if (!c.want.empty()) {
      EXPECT_EQ(text(out.err), c.want) << c.mode;
    }
    EXPECT_EQ(script->dials() - before, c.dials) << c.mode;
  }
  EXPECT_TRUE(
      logged(log::Level::Error,
             "recovered panic in the TCP connect-verdict source - running the HTTP connectivity check instead"));
}

TEST_F(ConnectivityTest, DevicePathDeniedMethod) {
  // No denial is recorded at first, so its age is zero.
  EXPECT_EQ(devicePathDenial(), 0s);
  EXPECT_FALSE(InvokeMethod("SetDevicePathDenied", "1").error);
  clock_->advance(3s);
  // A repeated "1", whitespace and all, keeps the original start, so the age stays 3 s; "yes"
  // clears it.
  InvokeMethod("SetDevicePathDenied", "\t1 ");  // already recorded: kept
  EXPECT_EQ(devicePathDenial(), 3s);
  InvokeMethod("SetDevicePathDenied", "yes");
  EXPECT_EQ(devicePathDenial(), 0s);
}

// ---- Combined check and the deferred verdict -------------------------------------

// A UDP verdict source whose queues the test answers.
struct ControlledSource {
  // Keeps every queue handed out, so the test can answer the one made by the latest check.
  std::mutex mu;
  std::vector<VerdictQueuePtr> queues;
  VerdictQueuePtr last() {
    std::lock_guard lk(mu);
    return queues.empty() ? nullptr : queues.back();
  }
};

// Each call of the installed source creates a new queue and records it before returning it.
std::shared_ptr<ControlledSource> installControlledSource() {
  auto src = std::make_shared<ControlledSource>();
  setUDPVerdictSource([src](const PacketListenerPtr&) {
    auto q = VerdictQueue::make();
    std::lock_guard lk(src->mu);
    src->queues.push_back(q);
    return q;
  });
  return src;
}

struct Verdicts {
  std::mutex mu;
  std::vector<std::string> got;
  // The returned callback captures this, so the Verdicts object must outlive every attach that
  // uses it.
  std::function<void(Error)> sink() {
    return [this](Error e) {
      std::lock_guard lk(mu);
      got.push_back(text(e));
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST_F(ConnectivityTest, DeferredVerdictLifecycle) {
  // Before any deferred check the method returns an empty value.
  EXPECT_EQ(InvokeMethod("DeferredUDPVerdict", "").value, "");
  auto src = installControlledSource();
  auto script = std::make_shared<ScriptedDialer>();
  script->steps = {""};
  auto listener = scriptedListener(std::make_shared<ScriptedReplies>());
  Verdicts early, late, idle;

  // With defer true and TCP passing, both results come back nil while UDP is still pending, and
  // the state reads "<generation>:pending".
  auto r = run(checkConnectivity(scriptedDialer(script), listener, true, ""));
  EXPECT_FALSE(r.tcp || r.udp);
  std::string gen = DeferredUDPVerdictState();
  // This substring keeps the colon, so the comparison is against ":pending"; the next line keeps
  // only the generation.
  ASSERT_EQ(gen.substr(gen.find(':')), ":pending");
  gen = gen.substr(0, gen.find(':'));
  EXPECT_TRUE(logged(log::Level::Info,
                     "connectivity: TCP verified - reporting connected; the UDP verdict follows in the background"));
  EXPECT_TRUE(AttachDeferredUDPVerdict(listener, early.sink()));
  // Attaching a null callback is refused.
  EXPECT_FALSE(AttachDeferredUDPVerdict(listener, nullptr));

  // The verdict arrives 700 ms after the connected report, and the log attribute afterConnected
  // records exactly that gap.
  clock_->advance(700ms);
  src->last()->send({});
  settleLoop();
  EXPECT_EQ(early.all(), std::vector<std::string>{"<nil>"});
  // The generation is unchanged; only the state after the colon moves from pending to supported.
  EXPECT_EQ(InvokeMethod("DeferredUDPVerdict", "").value, gen + ":supported");
  EXPECT_EQ(attr("deferred UDP verdict: supported", "afterConnected"), "700ms");
  // After settling a new subscriber hears the verdict at once.
  EXPECT_TRUE(AttachDeferredUDPVerdict(listener, late.sink()));
  EXPECT_EQ(late.all(), std::vector<std::string>{"<nil>"});

  // A reset (UpdateUDPSupport does one, through the tunnel's collaborators)
  // forgets it: attaching is refused.
  deps_.resetDeferredUDPVerdict();
  // After the reset the state is empty, a new attach is refused, and the refused sink is never
  // called, even after the loop settles.
  EXPECT_EQ(DeferredUDPVerdictState(), "");
  EXPECT_FALSE(deps_.attachDeferredUDPVerdict(listener, idle.sink()));
  settleLoop();
  EXPECT_TRUE(idle.all().empty());
}

TEST_F(ConnectivityTest, DeferredVerdictOutcomes) {
  auto script = std::make_shared<ScriptedDialer>();
  script->steps = {""};
  auto listener = scriptedListener(std::make_shared<ScriptedReplies>());
  struct Case {
    const char* name;
    int action;         // 0: unsupported verdict, 1: queue closed, 2: no answer within 12 s, 3: superseded
    std::string state;  // after the action, "" when idle
    std::vector<std::string> sink;
  };
  const std::vector<Case> cases = {
      {"unsupported", 0, "unsupported", {"core: no UDP"}},
      {"source went away",
       1,
       "unsupported",
       {"(ERR_PROXY_SERVER_UDP_NOT_SUPPORTED) the UDP verdict source went away before its verdict"}},
      {"silent source", 2, "unsupported", {"(ERR_PROXY_SERVER_UDP_NOT_SUPPORTED) UDP connectivity check timed out"}},
      {"superseded", 3, "", {}},
  };
  // Installed once; last() then always refers to the queue of the check just run in this case.
  auto src = installControlledSource();
  for (const auto& c : cases) {
    Verdicts v;
    run(checkConnectivity(scriptedDialer(script), listener, true, ""));
    ASSERT_TRUE(AttachDeferredUDPVerdict(listener, v.sink()));
    auto q = src->last();
    // Action 0 shows that the source's own error text reaches the sink unchanged. Action 1 closes
    // the queue. Action 2 waits out the 12 s limit with no answer.
    if (c.action == 0) q->send(Error::make("core: no UDP"));
    if (c.action == 1) q->close();
    if (c.action == 2) clock_->advance(12s);
    if (c.action == 3) {
      // Resetting before the answer arrives means the late answer belongs to an old check, so the
      // state stays empty and the sink is never called.
      deferredUDPReset();
      q->send({});
    }
    settleLoop();
    std::string st = DeferredUDPVerdictState();
    // Compares only the part after the colon, because the generation changes from case to case.
    EXPECT_EQ(st.empty() ? "" : st.substr(st.find(':') + 1), c.state) << c.name;
    EXPECT_EQ(v.all(), c.sink) << c.name;
  }
  EXPECT_TRUE(logged(log::Level::Warn,
                     "deferred UDP verdict: UNSUPPORTED - the tunnel moves new UDP flows to the DNS fallback"));
  EXPECT_TRUE(logged(log::Level::Debug, "deferred UDP verdict of a superseded check dropped"));
}

TEST_F(ConnectivityTest, UnsupportedVerdictOfAnotherPathIsCheckedAgain) {
  auto script = std::make_shared<ScriptedDialer>();
  script->steps = {""};
  // The check's listener answers nothing; the tunnel's own answers the probe.
  auto checked = scriptedListener(std::make_shared<ScriptedReplies>());
  auto answering = std::make_shared<ScriptedReplies>();
  answering->replies = {{"x", kResolver}};
  auto own = scriptedListener(answering);

  auto r = run(checkConnectivity(scriptedDialer(script), checked, true, ""));
  ASSERT_FALSE(r.tcp || r.udp);
  Verdicts same, other;
  ASSERT_TRUE(AttachDeferredUDPVerdict(checked, same.sink()));
  ASSERT_TRUE(AttachDeferredUDPVerdict(own, other.sink()));
  // Nine seconds covers the four 2 s probe attempts.
  run(sleepFor(9s));  // the check's DNS probe gives up after 4 x 2 s
  settleLoop();
  EXPECT_EQ(same.all(), std::vector<std::string>{"(ERR_PROXY_SERVER_UDP_NOT_SUPPORTED) UDP connectivity check timed "
                                                 "out (nil-addr reads: 0 of 4 attempts)"});
  EXPECT_EQ(other.all(), std::vector<std::string>{"<nil>"});
  // Only the sink attached with the other listener hears the re-check's nil; the checked
  // listener's sink keeps the timeout, and the final state is supported.
  EXPECT_TRUE(logged(log::Level::Info, "deferred UDP re-check on the tunnel's own client: supported"));
  EXPECT_EQ(DeferredUDPVerdictState().substr(DeferredUDPVerdictState().find(':')), ":supported");

  // Listeners of one path share the verdict without a re-check.
  setUDPPathIdentity([](const PacketListenerPtr&) -> std::shared_ptr<const void> {
    static auto id = std::make_shared<int>(1);
    return id;
  });
  run(checkConnectivity(scriptedDialer(script), checked, true, ""));
  Verdicts shared;
  ASSERT_TRUE(AttachDeferredUDPVerdict(own, shared.sink()));
  answering->replies = {{"x", kResolver}};
  run(sleepFor(9s));
  settleLoop();
  ASSERT_EQ(shared.all().size(), 1u);
  EXPECT_NE(shared.all()[0], "<nil>");
}

TEST_F(ConnectivityTest, CombinedCheckResults) {
  const std::string noUDP = "(ERR_PROXY_SERVER_UDP_NOT_SUPPORTED) ";
  struct Case {
    const char* name;
    bool source;       // a UDP verdict source exists
    int sourceAction;  // 0: answers supported at once, 1: closes at once, 2: silent
    std::string tcpStep;
    bool defer;
    std::string reason;
    std::string wantTCP, wantUDP;
  };
  const std::string refused = "connect: connection refused";
  const std::string dialFail =
      "(ERR_PROXY_SERVER_UNREACHABLE) failed to dial to the server: (ERR_INTERNAL_ERROR) connect: connection refused";
  // A known reason fails UDP at once. With TCP failing under deferral, UDP stays nil. Without
  // deferral, UDP is either probed over DNS or ended by the TCP failure. An immediate answer or
  // close of the source decides UDP even when TCP fails, and a silent source without deferral
  // times out.
  const std::vector<Case> cases = {
      {"known unsupported", false, 0, "", true, "route is TCP-only", "<nil>",
       noUDP + "UDP is not carried by this route: route is TCP-only"},
      {"tcp fails, deferred", false, 0, refused, true, "", dialFail, "<nil>"},
      {"tcp fails, not deferred, DNS probe", false, 0, refused, false, "", dialFail,
       noUDP + "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)"},
      {"tcp fails, not deferred, source", true, 2, refused, false, "", dialFail,
       noUDP + "the connect check failed before the UDP verdict"},
      {"source answered first", true, 0, refused, true, "", dialFail, "<nil>"},
      {"source closed first", true, 1, "", true, "", "<nil>",
       noUDP + "the UDP verdict source went away before its verdict"},
      {"not deferred, source silent", true, 2, "", false, "", "<nil>", noUDP + "UDP connectivity check timed out"},
  };
  for (const auto& c : cases) {
    // Cleared every case so that cases without a source really have none.
    setUDPVerdictSource(nullptr);
    if (c.source) {
      // A static lets the captureless source lambda read the current case's action.
      static int action;
      action = c.sourceAction;
      setUDPVerdictSource([](const PacketListenerPtr&) {
        auto q = VerdictQueue::make();
        if (action == 0) q->send({});
        if (action == 1) q->close();
        return q;
      });
    }
    auto script = std::make_shared<ScriptedDialer>();
    script->steps = {c.tcpStep};
    auto r = run(checkConnectivity(scriptedDialer(script), scriptedListener(std::make_shared<ScriptedReplies>()),
                                   c.defer, c.reason));
    EXPECT_EQ(text(r.tcp), c.wantTCP) << c.name;
    EXPECT_EQ(text(r.udp), c.wantUDP) << c.name;
  }
}

TEST_F(ConnectivityTest, UDPProbeRunsAgainAfterTheRouteCameBack) {
  auto script = std::make_shared<ScriptedDialer>();
  // The first round has no route and the second connects; the reply script stays empty, so every
  // UDP probe times out.
  script->steps = {"connect: no route to host", ""};
  auto replies = std::make_shared<ScriptedReplies>();
  auto r = run(checkConnectivity(scriptedDialer(script), scriptedListener(replies), false, ""));
  EXPECT_FALSE(r.tcp);
  EXPECT_TRUE(r.udp);
  // Two probes of four queries each: the first while there was no route.
  std::lock_guard lk(replies->mu);
  EXPECT_EQ(replies->writes, 8);
}

TEST_F(ConnectivityTest, HostEntryPoint) {
  // The real server and echo need the system clock.
  Runtime::get().setClock(std::make_shared<SystemClock>());
  t::HttpServer server([](const t::RecordedRequest&) { return t::httpResponse("204 No Content", ""); });
  t::UdpEcho echo;
  setTCPCheckURLs({server.base() + "/generate_204"});
  // A client built from real TCP and UDP transports; the third argument is null.
  auto client = std::make_shared<Client>(newTcpDialer(), newUdpListener(), nullptr);
  // A static lets the captureless known-unsupported hook return the current case's reason.
  static std::string reason;
  setUDPKnownUnsupportedFn([](const PacketListenerPtr&) { return reason; });
  struct Case {
    HostPort resolver;
    std::string reason;
    std::string udp;    // the UDP error's message
    std::string state;  // the deferred state after the check, without its generation
  };
  // A free port with nothing listening, so probes sent there get no answer.
  const HostPort silent{"127.0.0.1", t::freeUdpPort()};
  // The echo answers in time, leaving no deferred state. A known reason gives an immediate error.
  // A silent resolver with no reason leaves UDP unreported and the verdict pending.
  const std::vector<Case> cases = {
      // A verdict known before TCP is through is reported at once.
      {echo.address(), "", "", ""},
      {silent, "no UDP on this leg", "UDP is not carried by this route: no UDP on this leg", ""},
      {silent, "", "", "pending"},
  };
  for (const auto& c : cases) {
    setDNSProbeResolver(c.resolver);
    reason = c.reason;
    auto r = CheckTCPAndUDPConnectivity(client);
    EXPECT_FALSE(r.tcpError) << r.tcpError->text();
    // Compares the code and message fields, not the full text with its parentheses.
    EXPECT_EQ(r.udpError ? r.udpError->code + " " + r.udpError->message : "",
              c.udp.empty() ? "" : "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED " + c.udp);
    std::string st = DeferredUDPVerdictState();
    EXPECT_EQ(st.empty() ? "" : st.substr(st.find(':') + 1), c.state);
  }
  // A null client fails TCP with an internal error.
  EXPECT_EQ(CheckTCPAndUDPConnectivity(nullptr).tcpError->text(),
            "(ERR_INTERNAL_ERROR) must provide a client instance");
  // Clears the pending verdict from the last case so it does not outlive the test.
  deferredUDPReset();
}

}  // namespace
}  // namespace lumarin::connectivity
