#include "platform/provider_runner.h"

#include <atomic>
#include <type_traits>

#include "base/log.h"

namespace lumarin::platform {

struct ProviderRunner::Shared {
  TunnelPlatform* platform;
  PacketTunnelProviderBase* provider;
  std::mutex mu;
  std::condition_variable cv;
  State state = State::idle;
  bool finishing = false;
  std::optional<Outcome> outcome;

  void deliver(std::string message, AppMessageReply reply);

  void finish(Ending ending, Error error) {
    {
      std::lock_guard lk(mu);
      if (finishing) return;
      finishing = true;
    }
    platform->teardown();
    {
      std::lock_guard lk(mu);
      state = State::done;
      outcome = Outcome{ending, std::move(error)};
    }
    cv.notify_all();
  }
};

namespace {

// Wraps a completion so that it runs once; a second call is a provider bug
// that is logged, not obeyed.
template <class... Args>
std::function<void(Args...)> once(const char* what, std::type_identity_t<std::function<void(Args...)>> fn) {
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [what, called, fn = std::move(fn)](Args... args) {
    if (called->exchange(true)) {
      log::error(std::string("provider called its ") + what + " completion more than once");
      return;
    }
    if (fn) fn(std::move(args)...);
  };
}

}  // namespace

ProviderRunner::ProviderRunner(TunnelPlatform& platform, PacketTunnelProviderBase& provider)
    : platform_(platform), provider_(provider), shared_(std::make_shared<Shared>()) {
  shared_->platform = &platform;
  shared_->provider = &provider;
  std::weak_ptr<Shared> weak = shared_;
  platform_.setCancelHandler([weak](Error e) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      // The stop sequence cancels too; the stop's completion ends the run.
      if (s->state == State::stopping || s->state == State::done) return;
    }
    s->finish(Ending::cancelled, std::move(e));
  });
  platform_.setAppMessageHandler([weak](std::string message, AppMessageReply reply) {
    if (auto s = weak.lock()) {
      s->deliver(std::move(message), std::move(reply));
    } else if (reply) {
      reply(std::nullopt);
    }
  });
}

ProviderRunner::~ProviderRunner() {
  platform_.setAppMessageHandler(nullptr);
  platform_.setCancelHandler(nullptr);
}

void ProviderRunner::start(std::optional<std::string> options) {
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->state != State::idle) {
      log::warn("tunnel start ignored: the provider was already started");
      return;
    }
    shared_->state = State::starting;
  }
  std::weak_ptr<Shared> weak = shared_;
  auto completion = once<Error>("start", [weak](Error e) {
    auto s = weak.lock();
    if (!s) return;
    if (e) {
      s->finish(Ending::startFailed, std::move(e));
      return;
    }
    std::lock_guard lk(s->mu);
    if (s->state == State::starting) s->state = State::running;
  });
  PacketTunnelProviderBase* provider = &provider_;
  platform_.providerQueue()->async([provider, options = std::move(options), completion]() mutable {
    provider->startTunnelWithOptions(std::move(options), completion);
  });
}

void ProviderRunner::stop(StopReason reason) {
  bool neverStarted = false;
  {
    std::lock_guard lk(shared_->mu);
    switch (shared_->state) {
      case State::idle:
        neverStarted = true;
        break;
      case State::starting:
      case State::running:
        shared_->state = State::stopping;
        break;
      case State::stopping:
      case State::done:
        return;
    }
  }
  if (neverStarted) {
    shared_->finish(Ending::stopped, {});
    return;
  }
  std::weak_ptr<Shared> weak = shared_;
  auto completion = once<>("stop", [weak]() {
    if (auto s = weak.lock()) s->finish(Ending::stopped, {});
  });
  PacketTunnelProviderBase* provider = &provider_;
  platform_.providerQueue()->async(
      [provider, reason, completion] { provider->stopTunnelWithReason(reason, completion); });
}

void ProviderRunner::deliverAppMessage(std::string message, AppMessageReply reply) {
  shared_->deliver(std::move(message), std::move(reply));
}

void ProviderRunner::Shared::deliver(std::string message, AppMessageReply reply) {
  State st;
  {
    std::lock_guard lk(mu);
    st = state;
  }
  if (st != State::starting && st != State::running) {
    if (reply) reply(std::nullopt);
    return;
  }
  auto completion = once<std::optional<std::string>>("app message", std::move(reply));
  PacketTunnelProviderBase* p = provider;
  platform->providerQueue()->async(
      [p, message = std::move(message), completion]() mutable { p->handleAppMessage(std::move(message), completion); });
}

ProviderRunner::State ProviderRunner::state() const {
  std::lock_guard lk(shared_->mu);
  return shared_->state;
}

std::optional<ProviderRunner::Outcome> ProviderRunner::outcome() const {
  std::lock_guard lk(shared_->mu);
  return shared_->outcome;
}

std::optional<ProviderRunner::Outcome> ProviderRunner::waitUntilDone(std::chrono::milliseconds timeout) {
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait_for(lk, timeout, [&] { return shared_->outcome.has_value(); });
  return shared_->outcome;
}

void ProviderRunner::finish(Ending ending, Error error) { shared_->finish(ending, std::move(error)); }

}  // namespace lumarin::platform
