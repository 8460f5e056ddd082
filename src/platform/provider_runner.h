// The system side of a provider's life, as the original platform ran it:
// start with options, app messages while it runs, stop with a reason, and
// the teardown of whatever the tunnel applied once it is over (stopped, a
// failed start, or the provider's own cancel).
//
//   ProviderRunner runner(platform, provider);
//   runner.start(optionsJSON);
//   ... runner.stop(StopReason::userInitiated);
//   auto end = runner.waitUntilDone(30s);
//
// States: idle -> starting -> running -> stopping -> done; a start that
// fails and a cancel lead to done directly. A stop during the start is
// passed on at once (the provider decides what it means) and the runner is
// done when the stop completes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/tunnel_provider.h"

namespace lumarin::platform {

class ProviderRunner {
 public:
  enum class State { idle, starting, running, stopping, done };
  enum class Ending { stopped, startFailed, cancelled };
  struct Outcome {
    Ending ending = Ending::stopped;
    Error error;  // the failed start's or the cancel's error, if any
  };

  ProviderRunner(TunnelPlatform& platform, PacketTunnelProviderBase& provider);
  ~ProviderRunner();
  ProviderRunner(const ProviderRunner&) = delete;
  ProviderRunner& operator=(const ProviderRunner&) = delete;

  void start(std::optional<std::string> options);
  void stop(StopReason reason);
  // Hands a message to the provider while it is starting or running;
  // otherwise replies nothing at once.
  void deliverAppMessage(std::string message, AppMessageReply reply);

  State state() const;
  std::optional<Outcome> outcome() const;
  // The outcome once done, or nothing when timeout passes first.
  std::optional<Outcome> waitUntilDone(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  void finish(Ending ending, Error error);

  TunnelPlatform& platform_;
  PacketTunnelProviderBase& provider_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace lumarin::platform
