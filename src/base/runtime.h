// The runtime: the one loop that runs the core (an io_context on its own
// thread), a small pool for blocking work, the clock, and the process-wide
// state of the system as typed services with one reset for tests.
//
// Process-wide state lives here rather than in scattered globals:
//   auto& policy = Runtime::get().service<ReconnectPolicyStore>();
// Runtime::get().resetForTests() drops every service; the next access makes a
// fresh one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace lumarin {

namespace asio = boost::asio;

class Runtime {
 public:
  // The process's runtime, started on first use.
  static Runtime& get();

  asio::io_context& loop();
  asio::any_io_executor executor();
  asio::thread_pool& blockingPool();
  bool onLoopThread() const;

  Clock& clock();
  // Replaces the clock (tests install a ManualClock); returns the old one.
  std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> c);

  template <class T>
  T& service() {
    std::lock_guard lk(mu_);
    auto& slot = services_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Drops every service and restores the system clock. Only between tests,
  // while nothing runs on the loop.
  void resetForTests();

  // Stops the loop and joins its thread; the runtime cannot be used after.
  void shutdown();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> services_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace lumarin
