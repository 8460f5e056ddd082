#include "platform/dispatch_queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"

namespace lumarin::platform {

namespace {

// The queue whose block the calling thread is running, if any.
thread_local const void* tCurrentQueue = nullptr;

struct CurrentQueueScope {
  const void* saved;
  explicit CurrentQueueScope(const void* q) : saved(tCurrentQueue) { tCurrentQueue = q; }
  ~CurrentQueueScope() { tCurrentQueue = saved; }
};

// Waits for fn to have run on q; returns without running it when q drops it
// (the queue is being destroyed): the dropped block breaks the promise.
void syncVia(DispatchQueue& q, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  q.async([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  done.reset();
  fut.wait();
}

// Joins t unless the caller is t itself (a block released the last
// reference to its own queue); then the thread finishes by itself.
void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

void runBlock(const std::string& label, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error("recovered panic in queue " + label, {{"panic", e.what()}});
  } catch (...) {
    log::error("recovered panic in queue " + label, {{"panic", "unknown exception"}});
  }
}

std::string globalQueueLabel(QoS qos) {
  switch (qos) {
    case QoS::userInitiated:
      return "global.user-initiated";
    case QoS::defaultQoS:
      return "global.default";
    case QoS::utility:
      return "global.utility";
    case QoS::background:
      return "global.background";
  }
  return "global.default";
}

// ---- serial ----

struct SerialQueue::State {
  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> blocks;
  bool stopping = false;
  std::thread thread;

  void push(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      blocks.push_back(std::move(fn));
    }
    cv.notify_one();
  }

  void run() {
    CurrentQueueScope scope(this);
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !blocks.empty(); });
      if (stopping) break;
      auto fn = std::move(blocks.front());
      blocks.pop_front();
      lk.unlock();
      runBlock(label, fn);
      fn = nullptr;  // captured state is released on the queue, before the next block
      lk.lock();
    }
    std::deque<std::function<void()>> dropped;
    dropped.swap(blocks);
    lk.unlock();
  }
};

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  auto s = std::make_shared<State>();
  s->label = std::move(label);
  s->thread = std::thread([s] { s->run(); });
  return std::shared_ptr<SerialQueue>(new SerialQueue(s));
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  joinOrDetach(state_->thread);
}

const std::string& SerialQueue::label() const { return state_->label; }
void SerialQueue::async(std::function<void()> fn) { state_->push(std::move(fn)); }

void SerialQueue::asyncAfter(Duration d, std::function<void()> fn) {
  std::weak_ptr<State> weak = state_;
  Runtime::get().clock().callAfter(d, [weak, fn = std::move(fn)]() mutable {
    if (auto s = weak.lock()) s->push(std::move(fn));
  });
}

void SerialQueue::sync(std::function<void()> fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  syncVia(*this, std::move(fn));
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == state_.get(); }

// ---- concurrent ----

struct ConcurrentQueue::State {
  std::string label;
  size_t maxThreads = 8;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> blocks;
  size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  void push(const std::shared_ptr<State>& self, std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      blocks.push_back(std::move(fn));
      if (blocks.size() > idle && threads.size() < maxThreads) threads.emplace_back([self] { self->run(); });
    }
    cv.notify_one();
  }

  void run() {
    CurrentQueueScope scope(this);
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      cv.wait(lk, [&] { return stopping || !blocks.empty(); });
      --idle;
      if (stopping) break;
      auto fn = std::move(blocks.front());
      blocks.pop_front();
      lk.unlock();
      runBlock(label, fn);
      fn = nullptr;
      lk.lock();
    }
  }
};

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::make(std::string label, int maxThreads) {
  auto s = std::make_shared<State>();
  s->label = std::move(label);
  s->maxThreads = static_cast<size_t>(std::max(1, maxThreads));
  return std::shared_ptr<ConcurrentQueue>(new ConcurrentQueue(s));
}

ConcurrentQueue::~ConcurrentQueue() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    threads.swap(state_->threads);
    dropped.swap(state_->blocks);
  }
  state_->cv.notify_all();
  dropped.clear();
  for (auto& t : threads) joinOrDetach(t);
}

const std::string& ConcurrentQueue::label() const { return state_->label; }
void ConcurrentQueue::async(std::function<void()> fn) { state_->push(state_, std::move(fn)); }

void ConcurrentQueue::asyncAfter(Duration d, std::function<void()> fn) {
  std::weak_ptr<State> weak = state_;
  Runtime::get().clock().callAfter(d, [weak, fn = std::move(fn)]() mutable {
    if (auto s = weak.lock()) s->push(s, std::move(fn));
  });
}

void ConcurrentQueue::sync(std::function<void()> fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  syncVia(*this, std::move(fn));
}

bool ConcurrentQueue::isCurrent() const { return tCurrentQueue == state_.get(); }

}  // namespace lumarin::platform
