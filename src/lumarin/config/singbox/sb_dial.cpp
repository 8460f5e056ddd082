// The stream dial of the `singbox` transport: the selected outbound, group
// fallback over live members, the avoidance of a failing route, background
// dials and the staggered dial.
#include <algorithm>
#include <map>

#include "base/async.h"
#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "engines/awg/netstack/signal.h"
#include "lumarin/config/singbox/sb_stream_conn.h"
#include "lumarin/config/singbox/sb_transport.h"

namespace lumarin::config {

using singbox::EngineConnPtr;
using singbox::OutboundGroup;
using singbox::OutboundPtr;

namespace {

std::shared_ptr<OutboundGroup> asGroup(const OutboundPtr& o) { return std::dynamic_pointer_cast<OutboundGroup>(o); }

std::shared_ptr<singbox::URLTestGroup> asURLTest(const OutboundPtr& o) {
  return std::dynamic_pointer_cast<singbox::URLTestGroup>(o);
}

// False when the key is absent.
bool flag(const Context& ctx, const ContextKey<bool>& key) {
  const bool* v = ctx.value(key);
  return v && *v;
}

// Asks a URL-test group to test its members again, in the background.
void retest(SbTransport& t, const OutboundPtr& group) {
  auto g = asURLTest(group);
  if (!g) return;
  // Fire and forget: the test result is discarded, and the task lives in the transport's task
  // group under that group's context.
  t.tasks().spawn([](std::shared_ptr<singbox::URLTestGroup> g,
                     Context ctx) -> Task<void> { (void)co_await g->urlTest(ctx); }(g, t.tasks().context()),
                  "a singbox group re-test");
}

Task<Result<EngineConnPtr>> dialOne(OutboundPtr o, Context ctx, HostPort dest) {
  co_return co_await o->dial(ctx, dest);
}

}  // namespace

Context sbAsBackgroundDial(const Context& ctx) {
  return ctx.withValue(kSbNoSpread, true).withValue(kSbBackgroundDial, true);
}

// Only members with a history entry count as live. They are ordered by ascending delay, and
// stable_sort keeps group order on ties, so delays {b:80, a:30, c:80} give a, b, c.
std::vector<OutboundPtr> SbTransport::aliveMembersSorted() const {
  SbState st = state();
  auto g = asGroup(st.out);
  if (!g || !st.history) return {};
  std::vector<std::pair<uint16_t, OutboundPtr>> alive;
  for (const auto& m : g->members())
    if (auto h = st.history->load(singbox::realTag(m))) alive.emplace_back(h->delay, m);
  std::stable_sort(alive.begin(), alive.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OutboundPtr> out;
  for (auto& [d, m] : alive) out.push_back(m);
  return out;
}

std::string SbTransport::avoidedNow() const {
  std::shared_lock lk(mu_);
  // The avoidance lapses by time alone; nothing clears avoidTag_ when it expires.
  if (avoidTag_.empty() || clock().now() >= avoidUntil_) return {};
  return avoidTag_;
}

std::string SbTransport::avoided() { return avoidedNow(); }

int SbTransport::failureStreak() const {
  std::lock_guard lk(dialFailMu_);
  return dialFailCount_;
}

void SbTransport::clearStreak() {
  std::lock_guard lk(dialFailMu_);
  dialFailTag_.clear();
  dialFailCount_ = 0;
}

// The streak belongs to one tag: a failure of a different tag restarts the count at 1, and
// clearStreak resets it.
void SbTransport::countFailure(const std::string& tag) {
  int count = 0;
  {
    std::lock_guard lk(dialFailMu_);
    if (dialFailTag_ != tag) {
      dialFailTag_ = tag;
      dialFailCount_ = 0;
    }
    count = ++dialFailCount_;
  }
  if (count < kSbFailuresToAvoid) return;
  {
    std::unique_lock lk(mu_);
    // While an avoidance is still running, later streaks neither extend it nor switch it to
    // another tag.
    if (!avoidTag_.empty() && clock().now() < avoidUntil_) return;  // an avoidance runs: never extended
    avoidTag_ = tag;
    avoidUntil_ = clock().now() + kSbAvoidAfterFailures;
  }
  log(
      format("[reconnect] selected route %s failed %d dials in a row (a live alternative carried them) → routing NEW "
             "connections around it for %ds (seamless; open connections untouched)",
             tag, count, int(std::chrono::duration_cast<std::chrono::seconds>(kSbAvoidAfterFailures).count())));
}

Task<Result<StreamConnPtr>> SbTransport::finish(std::shared_ptr<SbTransport> t, EngineConnPtr c, SbCorePtr core,
                                                HostPort dest, Context ctx) {
  // The connection records the current connection epoch. If armEarlyWrite fails, the unique_ptr
  // destroys it before the error is returned.
  auto conn = std::make_unique<SbStreamConn>(std::move(c), t, core, currentConnEpoch());
  const bool early = flag(ctx, kSbEarlyHeader);
  Error e = co_await conn->armEarlyWrite(dest, early);
  if (e) co_return fail(e);
  co_return StreamConnPtr(std::move(conn));
}

// ---- members --------------------------------------------------------------------------

Task<Result<EngineConnPtr>> SbTransport::dialAliveExcept(std::shared_ptr<SbTransport> t, Context ctx, HostPort dest,
                                                         std::string except, bool background) {
  std::vector<OutboundPtr> alive = t->aliveMembersSorted();
  // The excepted tag is removed only when another live member remains, so a sole live member is
  // still tried.
  if (!except.empty() && alive.size() > 1)
    alive.erase(std::remove_if(alive.begin(), alive.end(), [&](const OutboundPtr& m) { return m->tag() == except; }),
                alive.end());
  if (alive.empty()) co_return fail(Error::make("singbox: no live group member"));
  SbState st = t->state();

  // When both sorted lists are concatenated, the order by delay survives inside each of them.
  if (background) {
    // Members tested lately first.
    std::vector<OutboundPtr> recent, older;
    WallTime now = t->clock().wallNow();
    for (const auto& m : alive) {
      auto h = st.history->load(singbox::realTag(m));
      (h && now - h->time <= kSbRecentlyTested ? recent : older).push_back(m);
    }
    recent.insert(recent.end(), older.begin(), older.end());
    // The staggered race needs a deadline to pace its starts. Without one, or with a single
    // member, the members are dialed one after another below.
    if (ctx.deadline() && recent.size() > 1) {
      SbStaggeredResult r = co_await sbStaggeredDial(t->tasks(), ctx, dest, recent);
      // Members that failed in the race lose their history entry and count as not live until
      // tested again.
      for (const auto& tag : r.failed) st.history->remove(tag);
      co_return std::move(r.conn);
    }
    alive = recent;
  }
  Error first;
  std::vector<std::string> failed;
  // Members are tried in order and the first error is kept. History entries are removed on
  // success, or on failure only in background mode.
  for (const auto& m : alive) {
    auto c = co_await dialOne(m, ctx, dest);
    if (c) {
      for (const auto& tag : failed) st.history->remove(tag);
      co_return std::move(*c);
    }
    if (!first) first = c.error();
    failed.push_back(singbox::realTag(m));
    // A finished context stops the loop without trying the remaining members.
    if (ctx.done()) break;
  }
  if (background)
    for (const auto& tag : failed) st.history->remove(tag);
  co_return fail(first);
}

// ---- staggered dial ----------------------------------------------------------------------

namespace {

// State shared by the staggered dial and its attempts; mu guards every field except changed.
// decided turns true once a winner exists or the dial has given up.
struct Race {
  awg::netstack::Signal changed;
  std::mutex mu;
  std::optional<EngineConnPtr> winner;
  bool decided = false;
  size_t finished = 0;
  std::vector<size_t> failedNow;  // indices failed since the last look
  std::vector<std::string> failedTags;
  Error first;
};

// ctx belongs to this attempt and can be cancelled on its own; overall is the whole dial's
// context.
Task<void> attempt(std::shared_ptr<Race> race, OutboundPtr m, Context ctx, HostPort dest, size_t index,
                   Context overall) {
  Result<EngineConnPtr> c = fail(Error::make("background fallback dial panicked"));
  try {
    // A thrown exception is turned into the same failure as the initial value.
    c = co_await m->dial(ctx, dest);
  } catch (const std::exception&) {
    c = fail(Error::make("background fallback dial panicked"));
  }
  std::optional<EngineConnPtr> late;
  {
    std::lock_guard lk(race->mu);
    ++race->finished;
    if (c) {
      if (race->decided)
        late = std::move(*c);
      else {
        race->winner = std::move(*c);
        race->decided = true;
      }
    } else {
      if (!race->first) race->first = c.error();
      // A failure after the whole dial has ended is not reported as a failed tag, so its history
      // entry survives.
      if (!overall.done()) race->failedTags.push_back(singbox::realTag(m));
      race->failedNow.push_back(index);
    }
  }
  // The late connection is closed outside the lock, and notifyAll then wakes the dial loop.
  if (late) (void)(*late)->close();  // another attempt won
  race->changed.notifyAll();
}

}  // namespace

Task<SbStaggeredResult> sbStaggeredDial(TaskGroup& tasks, Context ctx, HostPort dest,
                                        std::vector<OutboundPtr> members) {
  SbStaggeredResult out;
  // Without a deadline or members no attempt starts, and out is returned as default-constructed.
  if (members.empty() || !ctx.deadline()) co_return out;
  auto race = std::make_shared<Race>();
  std::vector<CancelFunc> cancels;
  size_t started = 0;
  Clock& clock = Runtime::get().clock();
  const TimePoint deadline = *ctx.deadline();
  auto startNext = [&]() -> bool {
    if (started >= members.size()) return false;
    auto [actx, cancel] = withCancel(ctx);
    cancels.push_back(cancel);
    size_t i = started++;
    // A spawn the task group refuses is recorded as an immediate failure, so it frees a slot like
    // a failed dial.
    if (!tasks.spawn(attempt(race, members[i], actx, dest, i, ctx), "a singbox staggered dial")) {
      std::lock_guard lk(race->mu);
      ++race->finished;
      race->failedNow.push_back(i);
    }
    return true;
  };
  auto nextAt = [&]() -> std::optional<TimePoint> {
    if (started >= members.size()) return std::nullopt;
    TimePoint now = clock.now();
    Duration left = deadline > now ? deadline - now : Duration::zero();
    // Shared among the members not yet started when the last one was,
    // that one included.
    Duration step = std::max<Duration>(left / Duration::rep(members.size() - started + 1), kSbStaggerMin);
    return std::min(now + step, deadline);
  };
  startNext();
  std::optional<TimePoint> timer = nextAt();
  for (;;) {
    // The generation is read before the checks, so a notify arriving between the checks and the
    // wait is not lost.
    uint64_t seen = race->changed.generation();
    {
      std::lock_guard lk(race->mu);
      if (race->decided) break;
      if (race->finished >= members.size() && started >= members.size()) break;
    }
    size_t failedNow = 0;
    {
      std::lock_guard lk(race->mu);
      for (size_t i : race->failedNow) {
        // Each failed attempt's context is cancelled, and each failure lets one more member start
        // at once.
        if (i < cancels.size()) cancels[i]();
        ++failedNow;
      }
      race->failedNow.clear();
    }
    bool startedOne = false;
    for (size_t k = 0; k < failedNow; ++k) startedOne = startNext() || startedOne;
    if (startedOne) {
      timer = nextAt();
      continue;
    }
    if (timer && clock.now() >= *timer) {
      startNext();
      timer = nextAt();
      continue;
    }
    if (ctx.done()) break;
    // Wakes on a race change, on the next member's turn, or at the deadline if every member has
    // started.
    auto why = co_await race->changed.wait(seen, timer ? timer : std::optional<TimePoint>(deadline), ctx);
    if (why == awg::netstack::Signal::Wake::Cancelled) break;
  }
  // Every attempt context is cancelled once the race is decided or abandoned.
  for (auto& c : cancels) c();
  std::lock_guard lk(race->mu);
  out.failed = race->failedTags;
  if (race->winner) {
    out.conn = std::move(*race->winner);
    race->winner.reset();
    co_return out;
  }
  // Marking the race decided makes a success that arrives later close its own connection.
  race->decided = true;  // late successes are closed
  // The first member error wins over the context's error, which wins over the generic message.
  Error e = race->first ? race->first : (ctx.err() ? ctx.err() : Error::make("singbox: every member failed"));
  out.conn = fail(e);
  co_return out;
}

// ---- the dial --------------------------------------------------------------------------------

Task<Result<StreamConnPtr>> SbTransport::dialStream(Context ctx, std::string address) {
  // The flag passed is false, but a context carrying kSbBackgroundDial still makes the dial a
  // background one.
  return dialOf(shared_from_this(), std::move(ctx), std::move(address), false);
}

Task<Result<StreamConnPtr>> SbTransport::dialStreamNoSpread(Context ctx, std::string address) {
  return dialOf(shared_from_this(), std::move(ctx), std::move(address), true);
}

Task<Result<StreamConnPtr>> SbTransport::dialOf(std::shared_ptr<SbTransport> t, Context ctx, std::string address,
                                                bool background) {
  auto dest = parseHostPort(address);
  if (!dest) co_return fail(dest.error());
  if (background) ctx = sbAsBackgroundDial(ctx);
  // The context's flag decides background mode from here on, so it applies even when the caller
  // passed false.
  background = flag(ctx, kSbBackgroundDial);
  const bool noSpread = flag(ctx, kSbNoSpread);
  SbState st = t->state();
  if (!st.out || !st.core || st.core->closed()) co_return fail(Error::make("singbox: transport closed"));
  auto group = asGroup(st.out);

  if (group) {
    // 2. Around an avoided selection, then spreading.
    std::string avoid = t->avoidedNow();
    // The avoidance matters only while the group still selects the avoided tag; if that detour
    // fails, the spreading path is tried next.
    if (!avoid.empty() && group->now() == avoid) {
      auto c = co_await dialAliveExcept(t, ctx, *dest, avoid, background);
      if (c) co_return co_await finish(t, std::move(*c), st.core, *dest, ctx);
    }
    // Spreading needs at least two live members after the avoided one is removed.
    if (!noSpread && t->deps_.spreadTCP) {
      std::vector<OutboundPtr> alive = t->aliveMembersSorted();
      if (!avoid.empty())
        alive.erase(std::remove_if(alive.begin(), alive.end(), [&](const OutboundPtr& m) { return m->tag() == avoid; }),
                    alive.end());
      if (alive.size() >= 2) {
        if (OutboundPtr pick = t->deps_.spreadTCP(ctx, *dest, alive)) {
          auto c = co_await dialOne(pick, ctx, *dest);
          if (c) {
            t->clearStreak();
            co_return co_await finish(t, std::move(*c), st.core, *dest, ctx);
          }
          // The pick failed, so the other live members are tried in the foreground order. If one
          // of them carries the dial, the pick loses its history entry.
          auto alt = co_await dialAliveExcept(t, ctx, *dest, pick->tag(), false);
          if (alt) {
            st.history->remove(singbox::realTag(pick));
            co_return co_await finish(t, std::move(*alt), st.core, *dest, ctx);
          }
        }
      }
    }
    // 3. A background dial rides the current leaf.
    if (background) {
      // realOutbound resolves the group to its current leaf; the group itself or a leaf without
      // tcp skips this step.
      OutboundPtr leaf = singbox::realOutbound(st.out);
      if (leaf && leaf != st.out && leaf->supports("tcp")) {
        // A leaf with no history entry triggers a retest before the dial.
        if (!st.history->load(singbox::realTag(leaf))) retest(*t, st.out);
        auto c = co_await dialOne(leaf, ctx, *dest);
        if (c) co_return co_await finish(t, std::move(*c), st.core, *dest, ctx);
        st.history->remove(singbox::realTag(leaf));
        retest(*t, st.out);
        auto alt = co_await dialAliveExcept(t, ctx, *dest, leaf->tag(), true);
        if (alt) co_return co_await finish(t, std::move(*alt), st.core, *dest, ctx);
        // When the fallback also fails, the leaf's own error is returned.
        co_return fail(c.error());
      }
    }
    // 4. Without a selection, live members first.
    if (group->now().empty()) {
      auto c = co_await dialAliveExcept(t, ctx, *dest, "", background);
      if (c) co_return co_await finish(t, std::move(*c), st.core, *dest, ctx);
    }
  }

  // The selection is read before the dial, because the group may reselect while it runs.
  const std::string selected = group ? group->now() : std::string();
  auto c = co_await dialOne(st.out, ctx, *dest);
  if (c) {
    if (group) t->clearStreak();
    co_return co_await finish(t, std::move(*c), st.core, *dest, ctx);
  }
  // A single outbound has no members to fall back on.
  if (!group) co_return fail(c.error());
  // 5. The group failed: a live member may carry it.
  auto alt = co_await dialAliveExcept(t, ctx, *dest, selected, background);
  if (!alt) co_return fail(c.error());
  // A failure counts toward avoidance only when a live member carried the dial, and only if there
  // was a selection.
  if (!selected.empty()) t->countFailure(selected);
  co_return co_await finish(t, std::move(*alt), st.core, *dest, ctx);
}

}  // namespace lumarin::config
