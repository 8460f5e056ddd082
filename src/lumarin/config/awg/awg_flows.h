// What the `awg` transport's stream connections share with it: the count of
// open flows and the per-connection buffer cap it decides, the stack new
// connections use, and the task group that owns the connections' background
// work (discard readers, drain-closes).
//
// Buffer cap: with more than 16 flows open, every TCP connection of the
// stack gets at most 128 KiB of buffers, otherwise 512 KiB, so that many
// parallel flows do not exhaust memory. A change is applied to the stack
// first and only then remembered; the first switch to the small buffers in a
// session is logged once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/task_group.h"
#include "engines/awg/netstack/netstack.h"

namespace lumarin::config {

class AWGFlowHost {
 public:
  // log: where the buffer-cap line goes. clock: the runtime's when null.
  AWGFlowHost(std::function<void(const std::string&)> log, Clock* clock);
  ~AWGFlowHost();
  AWGFlowHost(const AWGFlowHost&) = delete;
  AWGFlowHost& operator=(const AWGFlowHost&) = delete;

  Clock& clock() const;
  TaskGroup& tasks() { return tasks_; }

  // The stack new connections use and whose buffers the cap sets.
  void setStack(std::shared_ptr<awg::netstack::Netstack> stack);
  std::shared_ptr<awg::netstack::Netstack> stack() const;

  // A dial succeeded / a connection closed (never below 0).
  void admitFlow();
  void retireFlow();
  int64_t flows() const { return flows_.load(); }
  // 1 when the small buffers are in force.
  int bucket() const { return bucket_.load(); }
  // Takes the bucket from the flow count without touching the stack (a
  // stack built for that count already has those bounds).
  void resetBucket();

 private:
  void recap();

  std::function<void(const std::string&)> log_;
  Clock* clock_;
  TaskGroup tasks_{"awg connections"};
  std::atomic<int64_t> flows_{0};
  std::atomic<int> bucket_{0};
  std::atomic<bool> bucketLogged_{false};
  std::mutex capMu_;
  mutable std::mutex stackMu_;
  std::shared_ptr<awg::netstack::Netstack> stack_;
};
using AWGFlowHostPtr = std::shared_ptr<AWGFlowHost>;

}  // namespace lumarin::config
