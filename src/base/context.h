// Context: Go-style cancellation, deadline and typed values.
//
// A Context is a cheap handle. Cancelling a context cancels every context
// derived from it; a derived context never outlives the reason its parent was
// cancelled (its err() becomes the parent's). Values are looked up through
// the chain of parents. Every dial, probe and request takes one; see
// base/async.h for making pending awaitables complete when a context ends.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace lumarin {

// "context canceled" and "context deadline exceeded".
const Error& canceledError();
const Error& deadlineExceededError();

// A typed key; keys are compared by address, so define each as a static.
template <class T>
struct ContextKey {
  const char* name;
};

using CancelFunc = std::function<void()>;

namespace detail {
struct CancelState;
}

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context() = default;
  static Context background() { return {}; }

  // Nil while running; canceledError() or deadlineExceededError() once done.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<TimePoint> deadline() const;
  // Whether this context can ever be done.
  bool cancellable() const;

  template <class T>
  const T* value(const ContextKey<T>& key) const {
    const std::any* v = lookup(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  template <class T>
  Context withValue(const ContextKey<T>& key, T v) const {
    return withAny(&key, std::any(std::move(v)));
  }

  // Registers fn to run once when the context is done (at once, on this
  // thread, if it already is). The registration ends when the returned
  // handle is destroyed or released.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void release();

   private:
    friend class Context;
    std::shared_ptr<detail::CancelState> s_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context&);
  friend std::pair<Context, CancelFunc> withDeadline(const Context&, TimePoint, Clock&);
  friend Context withoutCancel(const Context&);
  struct Node;
  Context withAny(const void* key, std::any v) const;
  const std::any* lookup(const void* key) const;
  std::shared_ptr<const Node> node_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline, Clock& clock);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d, Clock& clock);
// The values of parent without its cancellation or deadline (Go's
// context.WithoutCancel): for work a request starts that outlives it.
Context withoutCancel(const Context& parent);

}  // namespace lumarin
