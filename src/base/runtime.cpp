#include "base/runtime.h"

#include <atomic>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.h"
#include "base/log.h"

namespace lumarin {

struct Runtime::Impl {
  asio::io_context loop{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{loop.get_executor()};
  asio::thread_pool pool{2};
  std::thread thread;
  std::atomic<std::thread::id> loopId{};
  std::vector<std::shared_ptr<Clock>> retiredClocks;
  std::atomic<Clock*> clock{nullptr};
  bool stopped = false;
};

Runtime& Runtime::get() {
  // Never destroyed: background tasks may still hold references at exit;
  // programs call shutdown() to stop the loop in order.
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  clock_ = std::make_shared<SystemClock>();
  impl_->clock.store(clock_.get());
  impl_->thread = std::thread([this] {
    impl_->loopId.store(std::this_thread::get_id());
    for (;;) {
      try {
        impl_->loop.run();
        break;
      } catch (const std::exception& e) {
        // A fault escaped a handler; the loop keeps running for everyone else.
        log::error("recovered panic in loop", {{"panic", e.what()}});
      }
    }
  });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::lock_guard lk(mu_);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->loop.stop();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
  impl_->pool.stop();
  impl_->pool.join();
}

asio::io_context& Runtime::loop() { return impl_->loop; }
asio::any_io_executor Runtime::executor() { return impl_->loop.get_executor(); }
asio::thread_pool& Runtime::blockingPool() { return impl_->pool; }
bool Runtime::onLoopThread() const { return std::this_thread::get_id() == impl_->loopId.load(); }

Clock& Runtime::clock() { return *impl_->clock.load(); }

std::shared_ptr<Clock> Runtime::setClock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(mu_);
  auto old = clock_;
  impl_->retiredClocks.push_back(old);  // outstanding references stay valid
  clock_ = std::move(c);
  impl_->clock.store(clock_.get());
  return old;
}

void Runtime::resetForTests() {
  std::map<std::type_index, std::shared_ptr<void>> doomed;
  {
    std::lock_guard lk(mu_);
    doomed.swap(services_);
  }
  doomed.clear();
  if (!dynamic_cast<SystemClock*>(&clock())) setClock(std::make_shared<SystemClock>());
}

// ---- clocks ----

namespace {

class SteadyTimerHandle final : public TimerHandle, public std::enable_shared_from_this<SteadyTimerHandle> {
 public:
  explicit SteadyTimerHandle(asio::any_io_executor ex) : timer_(ex) {}
  void start(TimePoint when, std::function<void()> fn) {
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec && !self->cancelled_.load()) fn();
    });
  }
  void cancel() override {
    if (cancelled_.exchange(true)) return;
    // The timer belongs to the loop; cancel it there.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<TimerHandle> SystemClock::callAt(TimePoint when, std::function<void()> fn) {
  auto h = std::make_shared<SteadyTimerHandle>(Runtime::get().executor());
  if (Runtime::get().onLoopThread()) {
    h->start(when, std::move(fn));
  } else {
    asio::post(Runtime::get().executor(), [h, when, fn = std::move(fn)]() mutable { h->start(when, std::move(fn)); });
  }
  return h;
}

// The callback is dropped once it has run or been cancelled, so that a
// callback holding its own timer handle does not keep itself alive.
struct ManualClock::Entry final : TimerHandle {
  std::mutex mu;
  std::function<void()> fn;
  void cancel() override {
    std::function<void()> doomed;
    std::lock_guard lk(mu);
    doomed = std::move(fn);
    fn = nullptr;
  }
  void fire() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      f = std::move(fn);
      fn = nullptr;
    }
    if (f) f();
  }
  bool pending() {
    std::lock_guard lk(mu);
    return static_cast<bool>(fn);
  }
};

ManualClock::ManualClock() : now_(TimePoint{} + 1000h), wall_(std::chrono::system_clock::now()) {}

TimePoint ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}
WallTime ManualClock::wallNow() const {
  std::lock_guard lk(mu_);
  return wall_;
}
void ManualClock::setWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

std::shared_ptr<TimerHandle> ManualClock::callAt(TimePoint when, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  bool due;
  {
    std::lock_guard lk(mu_);
    due = when <= now_;
    if (!due) timers_.emplace(std::make_pair(when, seq_++), e);
  }
  if (due) asio::post(Runtime::get().executor(), [e] { e->fire(); });
  return e;
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Entry>> dueList;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    auto end = timers_.upper_bound(std::make_pair(now_, UINT64_MAX));
    for (auto it = timers_.begin(); it != end; ++it) dueList.push_back(it->second);
    timers_.erase(timers_.begin(), end);
  }
  for (auto& e : dueList) asio::post(Runtime::get().executor(), [e] { e->fire(); });
}

size_t ManualClock::pendingTimers() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [k, e] : timers_)
    if (e->pending()) ++n;
  return n;
}

std::string formatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec) {
    // v has `prec` decimal digits after the point; drop trailing zeros.
    std::string digits = std::to_string(v);
    std::string intPart, fracPart;
    if (static_cast<int>(digits.size()) <= prec) {
      intPart = "0";
      fracPart = std::string(static_cast<size_t>(prec) - digits.size(), '0') + digits;
    } else {
      intPart = digits.substr(0, digits.size() - static_cast<size_t>(prec));
      fracPart = digits.substr(digits.size() - static_cast<size_t>(prec));
    }
    while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
    return fracPart.empty() ? intPart : intPart + "." + fracPart;
  };
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secsTotal = u / 1000000000ULL;
    uint64_t nsRem = u % 1000000000ULL;
    uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60, s = secsTotal % 60;
    std::string sec = frac(s * 1000000000ULL + nsRem, 9) + "s";
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

// ---- awaitable helpers ----

namespace {

// One pending wait: completes once, by its event or by cancellation.
template <class Sig>
struct OneShot {
  std::mutex mu;
  std::optional<asio::any_completion_handler<Sig>> handler;
  asio::any_io_executor ex;
  std::shared_ptr<TimerHandle> timer;
  Context::Registration reg;

  std::optional<asio::any_completion_handler<Sig>> take() {
    std::lock_guard lk(mu);
    auto h = std::move(handler);
    handler.reset();
    return h;
  }
};

// Completes the handler with ec, once, on its own executor.
using Sig = void(boost::system::error_code);

void finishOneShot(const std::shared_ptr<OneShot<Sig>>& st, boost::system::error_code ec) {
  if (auto hh = st->take()) asio::post(st->ex, [hh = std::move(*hh), ec]() mutable { std::move(hh)(ec); });
}

// Takes the handler of a wait; a cancellation of the awaiting operation runs
// onCancel and completes the wait as aborted.
template <class Handler>
std::shared_ptr<OneShot<Sig>> armOneShot(Handler h, void (*onCancel)(OneShot<Sig>&)) {
  auto st = std::make_shared<OneShot<Sig>>();
  auto slot = asio::get_associated_cancellation_slot(h);
  st->ex = asio::get_associated_executor(h, Runtime::get().executor());
  st->handler.emplace(std::move(h));
  if (slot.is_connected()) {
    slot.assign([st, onCancel](asio::cancellation_type) {
      onCancel(*st);
      finishOneShot(st, asio::error::operation_aborted);
    });
  }
  return st;
}

struct SleepInit {
  TimePoint when;
  template <class Handler>
  void operator()(Handler h) const {
    auto st = armOneShot(std::move(h), [](OneShot<Sig>& s) {
      if (s.timer) s.timer->cancel();
    });
    st->timer = Runtime::get().clock().callAt(when, [st] { finishOneShot(st, {}); });
  }
};

struct DoneInit {
  Context ctx;
  template <class Handler>
  void operator()(Handler h) const {
    auto st = armOneShot(std::move(h), [](OneShot<Sig>& s) {
      Context::Registration doomed;
      std::lock_guard lk(s.mu);
      doomed = std::move(s.reg);
    });
    auto reg = ctx.onDone([st] { finishOneShot(st, {}); });
    std::lock_guard lk(st->mu);
    if (st->handler) st->reg = std::move(reg);
  }
};

}  // namespace

Task<bool> sleepUntil(TimePoint t) {
  auto token = asio::as_tuple(asio::use_awaitable);
  SleepInit init{t};
  auto r = co_await asio::async_initiate<decltype(token), Sig>(std::move(init), token);
  co_return !std::get<0>(r);
}

Task<bool> sleepFor(Duration d) { return sleepUntil(Runtime::get().clock().now() + d); }

Task<void> waitDone(Context ctx) {
  if (ctx.done()) co_return;
  auto token = asio::as_tuple(asio::use_awaitable);
  DoneInit init{ctx};
  co_await asio::async_initiate<decltype(token), Sig>(std::move(init), token);
}

Error detail::loopThreadRefusal() {
  static const Error e = Error::make("synchronous call refused on the loop thread");
  return e;
}

Error runSync(Task<Error> op) {
  Runtime& rt = Runtime::get();
  if (rt.onLoopThread()) return detail::loopThreadRefusal();
  std::promise<Error> p;
  auto fut = p.get_future();
  asio::co_spawn(rt.executor(), std::move(op), [&p](std::exception_ptr ex, Error e) {
    if (ex) p.set_exception(ex);
    else p.set_value(std::move(e));
  });
  return fut.get();
}

void drainLoop() {
  Runtime& rt = Runtime::get();
  if (rt.onLoopThread()) return;
  std::promise<void> p;
  asio::post(rt.executor(), [&p] { p.set_value(); });
  p.get_future().wait();
}

}  // namespace lumarin
