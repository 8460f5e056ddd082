#include "base/task_group.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"

namespace lumarin {

struct TaskGroup::State {
  const char* name;
  std::mutex mu;
  std::condition_variable idle;
  bool cancelled = false;
  size_t running = 0;
  uint64_t nextId = 0;
  // One signal per member; touched (emitted, erased) on the loop only.
  std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> signals;
  std::vector<asio::any_completion_handler<void()>> waiters;
  CancelFunc cancelCtx;

  // A member ended; wakes the waiters when it was the last.
  void finish(uint64_t id) {
    std::vector<asio::any_completion_handler<void()>> wake;
    std::shared_ptr<asio::cancellation_signal> sig;
    {
      std::lock_guard lk(mu);
      if (auto it = signals.find(id); it != signals.end()) {
        sig = std::move(it->second);
        signals.erase(it);
      }
      if (--running == 0) wake.swap(waiters);
    }
    idle.notify_all();
    auto ex = Runtime::get().executor();
    // The member's frame may still refer to its slot while this handler runs:
    // the signal dies on a later turn of the loop.
    if (sig) asio::post(ex, [sig = std::move(sig)] {});
    for (auto& w : wake) asio::post(ex, [w = std::move(w)]() mutable { std::move(w)(); });
  }

  void emitAll() {
    std::vector<std::shared_ptr<asio::cancellation_signal>> sigs;
    {
      std::lock_guard lk(mu);
      for (auto& [_, s] : signals) sigs.push_back(s);
    }
    for (auto& s : sigs) s->emit(asio::cancellation_type::terminal);
  }
};

namespace {

bool abortedByCancel(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void logFault(std::exception_ptr ex, const char* what) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    log::error(std::string("recovered panic in ") + what, {{"panic", e.what()}});
  } catch (...) {
    log::error(std::string("recovered panic in ") + what, {{"panic", "unknown fault"}});
  }
}

}  // namespace

bool isCancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

TaskGroup::TaskGroup(const char* name, Context parent) : st_(std::make_shared<State>()) {
  st_->name = name;
  auto [ctx, cancel] = withCancel(parent);
  ctx_ = std::move(ctx);
  st_->cancelCtx = std::move(cancel);
}

TaskGroup::~TaskGroup() { cancel(); }

bool TaskGroup::spawn(Task<void> op, const char* what) {
  uint64_t id;
  std::shared_ptr<asio::cancellation_signal> sig;
  {
    std::lock_guard lk(st_->mu);
    if (st_->cancelled) return false;
    id = st_->nextId++;
    sig = std::make_shared<asio::cancellation_signal>();
    st_->signals.emplace(id, sig);
    ++st_->running;
  }
  auto ex = Runtime::get().executor();
  // The slot is installed on the loop, where every emit happens too. Posted,
  // never run inline: callers often hold a lock the member will want.
  asio::post(ex, [st = st_, id, sig, what, ex, op = std::move(op)]() mutable {
    bool cancelled;
    {
      std::lock_guard lk(st->mu);
      cancelled = st->cancelled;
    }
    if (cancelled) {
      st->finish(id);
      return;
    }
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(sig->slot(), [st, id, what](std::exception_ptr ex) {
                     if (ex) {
                       bool quiet;
                       {
                         std::lock_guard lk(st->mu);
                         quiet = st->cancelled && abortedByCancel(ex);
                       }
                       if (!quiet) logFault(ex, what);
                     }
                     st->finish(id);
                   }));
  });
  return true;
}

void TaskGroup::cancel() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->cancelled) return;
    st_->cancelled = true;
  }
  st_->cancelCtx();
  auto ex = Runtime::get().executor();
  // Posted: a member that cancels its own group is not signalled while it
  // still runs (it would be, inline, on the loop thread), only at its next
  // wait.
  asio::post(ex, [st = st_] { st->emitAll(); });
}

bool TaskGroup::cancelled() const {
  std::lock_guard lk(st_->mu);
  return st_->cancelled;
}

size_t TaskGroup::size() const {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

namespace {
struct WaitInit {
  std::shared_ptr<TaskGroup::State> st;
  template <class Handler>
  void operator()(Handler h) const {
    asio::any_completion_handler<void()> handler(std::move(h));
    {
      std::lock_guard lk(st->mu);
      if (st->running > 0) {
        st->waiters.push_back(std::move(handler));
        return;
      }
    }
    asio::post(Runtime::get().executor(), [h = std::move(handler)]() mutable { std::move(h)(); });
  }
};
}  // namespace

Task<void> TaskGroup::wait() {
  WaitInit init{st_};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
}

Task<void> TaskGroup::shutdown() {
  cancel();
  co_await wait();
}

void TaskGroup::join() {
  cancel();
  if (Runtime::get().onLoopThread()) return;
  std::unique_lock lk(st_->mu);
  st_->idle.wait(lk, [&] { return st_->running == 0; });
}

bool TaskGroup::join(std::chrono::milliseconds limit) {
  cancel();
  std::unique_lock lk(st_->mu);
  if (Runtime::get().onLoopThread()) return st_->running == 0;
  return st_->idle.wait_for(lk, limit, [&] { return st_->running == 0; });
}

}  // namespace lumarin
