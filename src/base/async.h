// Awaitable helpers over the runtime's loop.
//
//   co_await sleepFor(5s);                         // false when cancelled
//   co_await withContext(ctx, dial(...));          // ends early with ctx.err()
//   co_await withTimeout(10s, connect(...));       // ends early with deadlineExceededError()
//   co_await runBlocking([&] { return getaddrinfo(...); });
//   runSync(coroutine())                           // from a host thread: run on the loop, wait
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/runtime.h"

namespace lumarin {

template <class T>
using Task = asio::awaitable<T>;

// Sleeps on the runtime clock. Returns true when the time passed, false when
// the awaiting operation was cancelled.
Task<bool> sleepUntil(TimePoint t);
Task<bool> sleepFor(Duration d);

// Completes when ctx is done (never for a context that cannot end, unless
// cancelled by the awaiting operation).
Task<void> waitDone(Context ctx);

// Runs op, ending it early with ctx.err() when ctx ends first.
template <class T>
Task<Result<T>> withContext(Context ctx, Task<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  if (Error e = ctx.err()) co_return fail(e);
  if (!ctx.cancellable()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || waitDone(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail(ctx.err() ? ctx.err() : canceledError());
}

inline Task<Error> withContext(Context ctx, Task<Error> op) {
  using namespace asio::experimental::awaitable_operators;
  if (Error e = ctx.err()) co_return e;
  if (!ctx.cancellable()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || waitDone(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ctx.err() ? ctx.err() : canceledError();
}

// Runs op, ending it with deadlineExceededError() when d passes first.
template <class T>
Task<Result<T>> withTimeout(Duration d, Task<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleepFor(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail(deadlineExceededError());
}

// Runs fn on the blocking pool and resumes on the loop with its result.
// Blocking work cannot be interrupted: a cancellation of the awaiting
// coroutine is not passed to the pool (where it would only fault the pool's
// side, which never suspends) and takes effect at the caller's next wait.
template <class F>
auto runBlocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      Runtime::get().blockingPool(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

namespace detail {
Error loopThreadRefusal();
}

// Runs op on the loop and waits for it. Must not be called on the loop
// thread: that would wait for itself, so it returns an error instead.
// A fault (exception) in op is rethrown here.
template <class T>
Result<T> runSync(Task<Result<T>> op) {
  Runtime& rt = Runtime::get();
  if (rt.onLoopThread()) return fail(detail::loopThreadRefusal());
  std::promise<Result<T>> p;
  auto fut = p.get_future();
  asio::co_spawn(rt.executor(), std::move(op), [&p](std::exception_ptr ex, Result<T> r) {
    if (ex) p.set_exception(ex);
    else p.set_value(std::move(r));
  });
  return fut.get();
}

Error runSync(Task<Error> op);

// Test helper: like runSync for any T; throws when called on the loop thread.
template <class T>
T blockOn(Task<T> op) {
  Runtime& rt = Runtime::get();
  if (rt.onLoopThread()) throw std::logic_error("blockOn called on the loop thread");
  std::promise<T> p;
  auto fut = p.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(rt.executor(), std::move(op), [&p](std::exception_ptr ex) {
      if (ex) p.set_exception(ex);
      else p.set_value();
    });
  } else {
    asio::co_spawn(rt.executor(), std::move(op), [&p](std::exception_ptr ex, T v) {
      if (ex) p.set_exception(ex);
      else p.set_value(std::move(v));
    });
  }
  return fut.get();
}

// Waits until everything posted to the loop before this call has run.
void drainLoop();

}  // namespace lumarin
