// An engine instance: the outbounds, groups, resolver, log and URL-test
// history built from one options document.
//
//   auto opts = parseOptions(json);                  // options_loader.h
//   auto inst = Instance::create(*opts, deps);        // builds, starts nothing
//   if (Error e = (*inst)->start()) ...               // URL-test rounds begin
//   auto out = (*inst)->outbounds().outbound("proxy");
//   HostPort dest{"example.com", 443};               // named: g++ 12 can destroy
//   auto conn = co_await out->dial(ctx, dest);       // a co_await's temporaries twice
//   co_await (*inst)->close();                        // or closeBlocking()
//
// Closing stops what the instance owns: URL-test rounds and their probes,
// DNS questions, and dials under way (they fail with "singbox instance
// closed"); later dials fail the same way. Connections already handed out
// belong to their callers and are left to end on their own. Outbound
// objects must outlive the dials made through them: hold the OutboundPtr
// (or the instance) until a dial returns.
#pragma once

#include <memory>
#include <vector>

#include "engines/singbox/engine_env.h"
#include "engines/singbox/groups.h"
#include "engines/singbox/options.h"
#include "engines/singbox/outbound_manager.h"

namespace lumarin::singbox {

class Instance {
 public:
  // Runs the dependencies' option hooks on a copy of the options, checks
  // its references, opens the log output, and builds every outbound. Errors
  // name the failing piece ("outbound/vless[a]: unknown TLS fingerprint ...").
  static Result<std::shared_ptr<Instance>> create(Options options, InstanceDeps deps);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the URL-test groups' rounds. Fails after close.
  Error start();
  // Stops everything the instance owns and waits for it (on the loop).
  Task<void> close();
  // The same from a host thread (on the loop it only begins the close).
  void closeBlocking();
  bool closed() const { return env_->closed; }

  // The options after the hooks ran.
  const Options& options() const { return options_; }
  const GateReport& gateReport() const { return gate_; }
  const OutboundManager& outbounds() const { return *manager_; }
  const std::shared_ptr<HistoryStore>& history() const { return env_->history; }
  EngineLog& log() const { return *env_->log; }
  Resolver& dns() const { return *env_->dns; }
  std::vector<std::shared_ptr<URLTestGroup>> urlTestGroups() const { return urlTests_; }

 private:
  Instance() = default;

  Options options_;
  GateReport gate_;
  EnvPtr env_;
  std::shared_ptr<OutboundManager> manager_;
  std::vector<std::shared_ptr<URLTestGroup>> urlTests_;
  bool started_ = false;
};

}  // namespace lumarin::singbox
