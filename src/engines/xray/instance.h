// An instance of the engine: the features built from one configuration.
//
//   auto cfg = loadConfig(text);                       // the record
//   auto inst = Instance::create(*cfg, {hooks});       // built, not running
//   inst->outbounds()->addHandler(myHandler);          // client-owned handlers
//   inst->addFeature(drains);                          // client features
//   inst->start();                                     // checks and runs
//   auto d = inst->dispatcher()->dispatch(inst->context(), {Network::Tcp, dest});
//   co_await inst->close();
//
// Built-in features, in start order: log, DNS client, outbound manager,
// router, dispatcher, observatory, burst observatory; added features follow
// and close first. Every flow and probe of the instance runs as one of its
// tasks; close() ends the features, interrupts what still flows and waits
// for every task.
//
// buildOutboundAlone() builds one outbound (and the outbounds its chain goes
// through) without an instance, to learn its build error; the handler it
// returns works on its own and is ended by its close().
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/task_group.h"
#include "engines/xray/config.h"
#include "engines/xray/dispatcher.h"
#include "engines/xray/dns_client.h"
#include "engines/xray/feature.h"
#include "engines/xray/hooks.h"
#include "engines/xray/log_feature.h"
#include "engines/xray/observatory.h"
#include "engines/xray/outbound_manager.h"
#include "engines/xray/router.h"

namespace lumarin::xray {

struct InstanceDeps {
  Hooks hooks;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // Fails with the first outbound that does not build ("outbound %q: ...").
  static Result<std::shared_ptr<Instance>> create(Config cfg, InstanceDeps deps = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts every feature in order; the first failure is returned (the
  // instance is then neither running nor closed: close it).
  Error start();
  // On the loop. Idempotent.
  Task<void> close();
  // From a host thread: close() on the loop, waited for.
  void closeBlocking();
  bool running() const;
  bool closed() const;

  // A feature of the client: started with the instance (at once when it
  // runs), closed before the built-in ones.
  Error addFeature(std::shared_ptr<Feature> f);
  template <class F>
  std::shared_ptr<F> feature() const {
    std::lock_guard lk(mu_);
    for (const auto& f : features_)
      if (auto p = std::dynamic_pointer_cast<F>(f)) return p;
    return nullptr;
  }

  const std::shared_ptr<LogFeature>& log() const { return log_; }
  const std::shared_ptr<DnsClient>& dns() const { return dns_; }
  const std::shared_ptr<OutboundManager>& outbounds() const { return om_; }
  const std::shared_ptr<Router>& router() const { return router_; }
  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  const std::shared_ptr<Observatory>& observatory() const { return observatory_; }
  const std::shared_ptr<BurstObservatory>& burstObservatory() const { return burst_; }

  // The instance's context: it carries the instance and ends when the
  // instance closes. Flows dispatched under a context derived from it end
  // with the instance.
  const Context& context() const { return ctx_; }
  const Config& config() const { return cfg_; }

 private:
  Instance(Config cfg, InstanceDeps deps);
  Error build();

  Config cfg_;
  InstanceDeps deps_;
  Context ctx_;
  CancelFunc cancelCtx_;
  TaskGroup tasks_;
  std::shared_ptr<LogFeature> log_;
  std::shared_ptr<DnsClient> dns_;
  std::shared_ptr<OutboundManager> om_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Observatory> observatory_;
  std::shared_ptr<BurstObservatory> burst_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Feature>> features_;
  size_t started_ = 0;  // features started so far
  bool running_ = false, closed_ = false;
};

// The instance a context was derived from, if it still exists.
std::shared_ptr<Instance> instanceFromContext(const Context& ctx);

Result<OutboundHandlerPtr> buildOutboundAlone(const Config& cfg, std::string_view tag, InstanceDeps deps = {});

}  // namespace lumarin::xray
