#include "engines/singbox/groups.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/format.h"
#include "engines/singbox/proxy_outbound.h"
#include "engines/singbox/url_test.h"

namespace lumarin::singbox {

// ---- shared by both groups ----

std::vector<std::string> OutboundGroup::all() const {
  std::vector<std::string> tags;
  for (const auto& m : members_) tags.push_back(m->tag());
  return tags;
}

std::vector<std::string> OutboundGroup::networks() const {
  bool tcp = false, udp = false;
  for (const auto& m : members_) {
    tcp = tcp || m->supports("tcp");
    udp = udp || m->supports("udp");
  }
  std::vector<std::string> out;
  if (tcp) out.push_back("tcp");
  if (udp) out.push_back("udp");
  return out;
}

OutboundPtr OutboundGroup::firstFor(std::string_view network) const {
  for (const auto& m : members_)
    if (m->supports(network)) return m;
  return nullptr;
}

OutboundPtr realOutbound(const OutboundPtr& o, int maxDepth) {
  OutboundPtr cur = o;
  for (int depth = 0; cur && depth < maxDepth; ++depth) {
    auto* g = dynamic_cast<const OutboundGroup*>(cur.get());
    if (!g) break;
    OutboundPtr next = g->selected();
    if (!next) break;
    cur = std::move(next);
  }
  return cur;
}

std::string realTag(const OutboundPtr& o, int maxDepth) {
  OutboundPtr r = realOutbound(o, maxDepth);
  return r ? r->tag() : std::string();
}

namespace {

Error noMemberFor(const Outbound& g, std::string_view network) {
  return errorf("%s: no member carries %s", outboundName(g), network);
}

}  // namespace

// ---- selector ----

SelectorGroup::SelectorGroup(const OutboundOptions& o, EnvPtr env)
    : OutboundGroup(o.type, o.tag), env_(std::move(env)), defaultTag_(std::get<SelectorOutbound>(o.settings).defaultTag) {}

void SelectorGroup::bind(std::vector<OutboundPtr> members) {
  OutboundGroup::bind(std::move(members));
  std::lock_guard lk(mu_);
  selected_ = members_.empty() ? nullptr : members_.front();
  for (const auto& m : members_)
    if (m->tag() == defaultTag_) selected_ = m;
}

std::string SelectorGroup::now() const {
  std::lock_guard lk(mu_);
  return selected_ ? selected_->tag() : std::string();
}

OutboundPtr SelectorGroup::selected() const {
  std::lock_guard lk(mu_);
  return selected_;
}

bool SelectorGroup::select(const std::string& tag) {
  for (const auto& m : members_)
    if (m->tag() == tag) {
      std::lock_guard lk(mu_);
      selected_ = m;
      return true;
    }
  return false;
}

Task<Result<EngineConnPtr>> SelectorGroup::dial(Context ctx, HostPort dest) {
  OutboundPtr m = selected();
  if (!m) co_return fail(noMemberFor(*this, "tcp"));
  co_return co_await m->dial(std::move(ctx), std::move(dest));
}

Task<Result<PacketConnPtr>> SelectorGroup::listenPacket(Context ctx, HostPort dest) {
  OutboundPtr m = selected();
  if (!m) co_return fail(noMemberFor(*this, "udp"));
  co_return co_await m->listenPacket(std::move(ctx), std::move(dest));
}

// ---- URL test ----

// One round of probes. Waiters park on `done` (on the loop) until it is
// cancelled at the end of the round.
struct URLTestGroup::Round {
  asio::steady_timer done{Runtime::get().executor()};
  std::map<std::string, uint16_t> results;
  bool finished = false;
  Round() { done.expires_at(asio::steady_timer::time_point::max()); }
};

namespace {

constexpr size_t kConcurrentProbes = 10;

}  // namespace

URLTestGroup::URLTestGroup(const OutboundOptions& o, EnvPtr env) : OutboundGroup(o.type, o.tag), env_(std::move(env)) {
  const auto& u = std::get<URLTestOutbound>(o.settings);
  url_ = u.url.empty() ? env_->deps.defaultTestURL : u.url;
  interval_ = u.interval;
  tolerance_ = u.tolerance;
}

URLTestGroup::~URLTestGroup() {
  if (observer_) env_->history->unsubscribe(observer_);
}

void URLTestGroup::start() {
  std::weak_ptr<URLTestGroup> weak = weak_from_this();
  // Leaves a selection whose entry was deleted at once.
  observer_ = env_->history->subscribe([weak](const std::string& tag, const std::optional<URLTestHistory>& now) {
    if (now) return;
    auto self = weak.lock();
    if (!self) return;
    auto tcp = realTag(self->selected("tcp")), udp = realTag(self->selected("udp"));
    if (tag == tcp || tag == udp) self->updateSelection();
  });
  env_->tasks->spawn(loop(shared_from_this()), "url test loop");
}

std::string URLTestGroup::now() const {
  std::lock_guard lk(mu_);
  if (selectedTcp_) return selectedTcp_->tag();
  if (selectedUdp_) return selectedUdp_->tag();
  return {};
}

OutboundPtr URLTestGroup::selected(std::string_view network) const {
  std::lock_guard lk(mu_);
  return network == "udp" ? selectedUdp_ : selectedTcp_;
}

Task<void> URLTestGroup::loop(std::shared_ptr<URLTestGroup> self) {
  Context ctx = self->env_->context();
  Duration interval = self->interval_;
  for (;;) {
    auto results = co_await self->urlTest(ctx);
    results.clear();
    bool slept = co_await sleepFor(interval);
    if (!slept) co_return;
  }
}

std::shared_ptr<URLTestGroup::Round> URLTestGroup::joinOrStart() {
  std::lock_guard lk(mu_);
  if (round_) return round_;
  round_ = std::make_shared<Round>();
  if (!env_->tasks->spawn(runRound(shared_from_this(), round_), "url test round")) {
    // The instance is closing: the round ends empty.
    round_->finished = true;
    auto r = std::move(round_);
    round_.reset();
    return r;
  }
  return round_;
}

Task<std::map<std::string, uint16_t>> URLTestGroup::urlTest(Context ctx) {
  if (env_->closed) co_return std::map<std::string, uint16_t>{};
  auto round = joinOrStart();
  if (!round->finished) {
    auto keep = shared_from_this();
    auto waitRound = [](std::shared_ptr<Round> r) -> Task<Error> {
      co_await r->done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Error{};
    };
    // The instance's close ends the wait too: a round cancelled before it
    // ran (or while it ran) never signals its end.
    auto wait = waitRound(round);
    auto bounded = withContext(ctx, std::move(wait));
    co_await withContext(env_->context(), std::move(bounded));
  }
  co_return round->results;
}

Task<void> URLTestGroup::runRound(std::shared_ptr<URLTestGroup> self, std::shared_ptr<Round> round) {
  // Ends the round however the task ends (a close cancels it at a wait), so
  // that the next urlTest() starts a fresh one instead of joining this.
  struct RoundEnd {
    URLTestGroup* group;
    std::shared_ptr<Round> round;
    ~RoundEnd() {
      {
        std::lock_guard lk(group->mu_);
        if (group->round_ == round) group->round_.reset();
      }
      round->finished = true;
      round->done.cancel();
    }
  } end{self.get(), round};
  const auto& members = self->members_;
  for (size_t i = 0; i < members.size(); i += kConcurrentProbes) {
    TaskGroup batch("url test probes", self->env_->context());
    for (size_t j = i; j < members.size() && j < i + kConcurrentProbes; ++j)
      batch.spawn(probeMember(self, members[j], round), "url test probe");
    co_await batch.wait();
  }
  self->updateSelection();
}

Task<void> URLTestGroup::probeMember(std::shared_ptr<URLTestGroup> self, OutboundPtr m, std::shared_ptr<Round> round) {
  const EnvPtr& env = self->env_;
  if (auto nested = std::dynamic_pointer_cast<URLTestGroup>(m)) {
    Context ctx = env->context();
    co_await nested->urlTest(ctx);
    OutboundPtr leaf = realOutbound(m);
    if (leaf && leaf != m)
      if (auto h = env->history->load(leaf->tag())) round->results[m->tag()] = h->delay;
    co_return;
  }
  std::string real = realTag(m);
  Context ctx = env->context();
  std::string url = self->url_;
  Duration timeout = env->deps.probeTimeout;
  auto delay = co_await singbox::urlTest(ctx, url, m, timeout);
  if (delay) {
    env->history->store(real, URLTestHistory{*delay, Runtime::get().clock().wallNow()});
    round->results[m->tag()] = *delay;
  } else if (!env->closed) {
    env->history->remove(real);
    env->log->log(LogLevel::Debug, format("%s: %s failed its URL test: %v", outboundName(*self), m->tag(), delay.error()));
  }
}

void URLTestGroup::updateSelection() {
  // History is read before taking the group's lock: the store's observers
  // run this, and the group never holds its lock while touching the store.
  struct Candidate {
    OutboundPtr m;
    std::optional<URLTestHistory> h;
  };
  std::vector<Candidate> cands;
  for (const auto& m : members_) cands.push_back({m, env_->history->load(realTag(m))});
  auto pick = [&](std::string_view network, const OutboundPtr& current) -> OutboundPtr {
    const Candidate* best = nullptr;
    const Candidate* cur = nullptr;
    for (const auto& c : cands) {
      if (!c.h || !c.m->supports(network)) continue;
      if (!best || c.h->delay < best->h->delay) best = &c;
      if (c.m == current) cur = &c;
    }
    if (!best) return nullptr;
    if (cur && cur->h->delay <= static_cast<uint32_t>(best->h->delay) + tolerance_) return cur->m;
    return best->m;
  };
  std::string before, after;
  {
    std::lock_guard lk(mu_);
    before = selectedTcp_ ? selectedTcp_->tag() : "";
    selectedTcp_ = pick("tcp", selectedTcp_);
    selectedUdp_ = pick("udp", selectedUdp_);
    after = selectedTcp_ ? selectedTcp_->tag() : "";
  }
  if (before != after)
    env_->log->log(LogLevel::Info, format("%s: selected %s", outboundName(*this), after.empty() ? "nothing" : after));
}

void URLTestGroup::memberFailed(const OutboundPtr& m) {
  if (env_->closed) return;
  env_->history->remove(realTag(m));
  joinOrStart();
}

Task<Result<EngineConnPtr>> URLTestGroup::dial(Context ctx, HostPort dest) {
  OutboundPtr m = selected("tcp");
  if (!m) m = firstFor("tcp");
  if (!m) co_return fail(noMemberFor(*this, "tcp"));
  auto c = co_await m->dial(ctx, std::move(dest));
  if (!c && !ctx.done()) memberFailed(m);
  co_return c;
}

Task<Result<PacketConnPtr>> URLTestGroup::listenPacket(Context ctx, HostPort dest) {
  OutboundPtr m = selected("udp");
  if (!m) m = firstFor("udp");
  if (!m) co_return fail(noMemberFor(*this, "udp"));
  auto pc = co_await m->listenPacket(ctx, std::move(dest));
  if (!pc && !ctx.done()) memberFailed(m);
  co_return pc;
}

}  // namespace lumarin::singbox
