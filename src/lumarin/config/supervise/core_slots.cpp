#include "lumarin/config/supervise/core_slots.h"

#include <atomic>
#include <mutex>

#include "base/platform_flags.h"
#include "base/runtime.h"
#include "base/task_group.h"

namespace lumarin::config {

namespace {

struct CoreSlots {
  std::mutex retainedMu;
  CoreInstancePtr retained;
  std::mutex reuseMu;
  std::optional<ReuseEntry> reuse;
  // Background closes of replaced and abandoned instances.
  TaskGroup closes{"core instance closes"};
};

CoreSlots& slots() { return Runtime::get().service<CoreSlots>(); }

Task<void> closeInstance(CoreInstancePtr inst) { co_await inst->close(); }

}  // namespace

void closeInstanceInBackground(CoreInstancePtr inst) {
  if (!inst) return;
  slots().closes.spawn(closeInstance(std::move(inst)), "closing a core instance");
}

Task<void> drainInstanceCloses() { co_await slots().closes.wait(); }

void retainInstance(CoreInstancePtr inst) {
  auto& s = slots();
  CoreInstancePtr old;
  {
    std::lock_guard lk(s.retainedMu);
    old = std::exchange(s.retained, std::move(inst));
    if (old == s.retained) old.reset();
  }
  if (old) {
    old->stopDrains();
    closeInstanceInBackground(std::move(old));
  }
}

CoreInstancePtr retainedInstance() {
  auto& s = slots();
  std::lock_guard lk(s.retainedMu);
  return s.retained;
}

bool replaceRetainedIf(const CoreInstance* expected, CoreInstancePtr next) {
  auto& s = slots();
  std::lock_guard lk(s.retainedMu);
  if (s.retained.get() != expected) return false;
  s.retained = std::move(next);
  return true;
}

void closeAbandonedInstance() {
  auto& s = slots();
  CoreInstancePtr old;
  {
    std::lock_guard lk(s.retainedMu);
    old = std::move(s.retained);
  }
  if (old) {
    old->stopDrains();
    closeInstanceInBackground(std::move(old));
  }
}

void reusePut(ReuseEntry e) {
  if (!isNativeDesktop()) return;
  e.expiresAt = Runtime::get().clock().now() + kReuseLifetime;
  auto& s = slots();
  std::optional<ReuseEntry> old;
  std::lock_guard lk(s.reuseMu);
  old = std::exchange(s.reuse, std::move(e));
}

std::optional<ReuseEntry> reuseTake(const std::string& key) {
  if (!isNativeDesktop()) return std::nullopt;
  auto& s = slots();
  std::optional<ReuseEntry> e;
  {
    std::lock_guard lk(s.reuseMu);
    e = std::exchange(s.reuse, std::nullopt);
  }
  if (!e || e->key != key || !e->instance || !e->makePair) return std::nullopt;
  if (Runtime::get().clock().now() >= e->expiresAt) return std::nullopt;
  if (retainedInstance() != e->instance) return std::nullopt;
  return e;
}

void reuseClear() {
  auto& s = slots();
  std::optional<ReuseEntry> old;
  std::lock_guard lk(s.reuseMu);
  old = std::exchange(s.reuse, std::nullopt);
}

namespace {

struct SessionFlags {
  std::atomic<bool> spread{false};
  std::atomic<bool> coreReused{false};
};
SessionFlags& sessionFlags() { return Runtime::get().service<SessionFlags>(); }

}  // namespace

void setSessionSpread(bool on) { sessionFlags().spread.store(on); }
bool sessionSpread() { return sessionFlags().spread.load(); }
void setCoreReused(bool on) { sessionFlags().coreReused.store(on); }
bool coreReused() { return sessionFlags().coreReused.load(); }

}  // namespace lumarin::config
