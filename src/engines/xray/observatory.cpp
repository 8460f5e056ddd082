#include "engines/xray/observatory.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "engines/xray/outbound_manager.h"

namespace lumarin::xray {

namespace {

int64_t millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : ms;
}

Clock& clock() { return Runtime::get().clock(); }

}  // namespace

std::vector<std::string> selectTags(const OutboundManager& om, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  if (prefixes.empty()) return out;
  for (const auto& tag : om.tags()) {
    if (tag.empty()) continue;
    for (const auto& p : prefixes)
      if (tag.starts_with(p)) {
        out.push_back(tag);
        break;
      }
  }
  return out;
}

// ---- observatory ----------------------------------------------------------

Observatory::Observatory(ObservatoryConfig cfg, std::shared_ptr<OutboundManager> om, ProbeFn probe)
    : cfg_(std::move(cfg)), om_(om), probe_(std::move(probe)) {}

Observatory::~Observatory() { tasks_.cancel(); }

Error Observatory::start() {
  tasks_.spawn(loop(weak_from_this()), "xray observatory");
  return {};
}

Task<void> Observatory::close() { co_await tasks_.shutdown(); }

std::vector<std::string> Observatory::subjects() const {
  auto om = om_.lock();
  return om ? selectTags(*om, cfg_.subjectSelector) : std::vector<std::string>{};
}

Task<void> Observatory::loop(std::weak_ptr<Observatory> weak) {
  for (;;) {
    Duration interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->probeAll();
      interval = self->cfg_.probeInterval;
    }
    if (!co_await sleepFor(interval)) co_return;
  }
}

Task<void> Observatory::probeAll() {
  auto tags = subjects();
  if (cfg_.enableConcurrency) {
    TaskGroup round{"xray observatory round", tasks_.context()};
    for (const auto& t : tags) round.spawn(probeOne(t), "xray observatory probe");
    co_await round.wait();
  } else {
    for (const auto& t : tags) co_await probeOne(t);
  }
  {
    std::lock_guard lk(mu_);
    ++rounds_;
  }
  roundDone_.notify_all();
}

Task<void> Observatory::probeOne(std::string tag) {
  TimePoint start = clock().now();
  auto r = co_await probe_(tasks_.context(), tag, cfg_.probeURL, kProbeTimeout);
  std::lock_guard lk(mu_);
  ObservationResult& res = byTag_[tag];
  res.tag = tag;
  res.lastTry = start;
  if (r) {
    res.alive = true;
    res.delayMs = millis(*r);
    res.lastSeen = clock().now();
    res.lastError.clear();
  } else {
    res.alive = false;
    res.delayMs = 0;
    res.lastError = r.error().text();
  }
}

std::vector<ObservationResult> Observatory::results() const {
  auto tags = subjects();
  std::lock_guard lk(mu_);
  std::vector<ObservationResult> out;
  for (const auto& t : tags) {
    auto it = byTag_.find(t);
    if (it != byTag_.end()) out.push_back(it->second);
    else out.push_back(ObservationResult{t});
  }
  return out;
}

uint64_t Observatory::rounds() const {
  std::lock_guard lk(mu_);
  return rounds_;
}

bool Observatory::waitRounds(uint64_t after, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return roundDone_.wait_for(lk, limit, [&] { return rounds_ > after; });
}

// ---- burst observatory --------------------------------------------------

BurstObservatory::BurstObservatory(BurstObservatoryConfig cfg, std::shared_ptr<OutboundManager> om, ProbeFn probe)
    : cfg_(std::move(cfg)), om_(om), probe_(std::move(probe)) {}

BurstObservatory::~BurstObservatory() { tasks_.cancel(); }

Error BurstObservatory::start() {
  tasks_.spawn(loop(weak_from_this()), "xray burst observatory");
  return {};
}

Task<void> BurstObservatory::close() { co_await tasks_.shutdown(); }

std::vector<std::string> BurstObservatory::subjects() const {
  auto om = om_.lock();
  return om ? selectTags(*om, cfg_.subjectSelector) : std::vector<std::string>{};
}

Task<void> BurstObservatory::loop(std::weak_ptr<BurstObservatory> weak) {
  for (;;) {
    Duration interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->pingAll();
      interval = self->cfg_.interval;
    }
    if (!co_await sleepFor(interval)) co_return;
  }
}

Task<void> BurstObservatory::pingAll() {
  TaskGroup round{"xray burst round", tasks_.context()};
  for (const auto& t : subjects()) round.spawn(pingOne(t), "xray burst ping");
  co_await round.wait();
  {
    std::lock_guard lk(mu_);
    ++rounds_;
  }
  roundDone_.notify_all();
}

Task<void> BurstObservatory::pingOne(std::string tag) {
  TimePoint start = clock().now();
  auto r = co_await probe_(tasks_.context(), tag, cfg_.destination, cfg_.timeout);
  std::lock_guard lk(mu_);
  Samples& s = byTag_[tag];
  s.kept.push_back(r ? std::optional<Duration>(*r) : std::nullopt);
  while (s.kept.size() > cfg_.sampling) s.kept.erase(s.kept.begin());
  ObservationResult& res = s.last;
  res.tag = tag;
  res.lastTry = start;
  res.alive = static_cast<bool>(r);
  if (r) {
    res.lastSeen = clock().now();
    res.lastError.clear();
  } else {
    res.lastError = r.error().text();
  }
  Duration sum{};
  int n = 0;
  for (const auto& k : s.kept)
    if (k) {
      sum += *k;
      ++n;
    }
  res.delayMs = res.alive && n ? millis(sum / n) : 0;
}

std::vector<ObservationResult> BurstObservatory::results() const {
  auto tags = subjects();
  std::lock_guard lk(mu_);
  std::vector<ObservationResult> out;
  for (const auto& t : tags) {
    auto it = byTag_.find(t);
    if (it != byTag_.end()) out.push_back(it->second.last);
    else out.push_back(ObservationResult{t});
  }
  return out;
}

uint64_t BurstObservatory::rounds() const {
  std::lock_guard lk(mu_);
  return rounds_;
}

bool BurstObservatory::waitRounds(uint64_t after, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return roundDone_.wait_for(lk, limit, [&] { return rounds_ > after; });
}

}  // namespace lumarin::xray
