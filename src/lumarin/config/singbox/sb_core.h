// SbCore: a running singbox engine instance as the core slots see it (the
// retained instance, the reuse slot, the core switch), with the flow drains
// of the connections opened on it.
//
// A drain keeps a finished flow's carrier socket open until the server has
// acknowledged what the application sent; it registers here so that ending
// the instance's drains (the session ended, the instance was replaced)
// closes those sockets at once. At most kMaxDrains run at a time.
//
// Building one: sbBuildCore parses options, applies the typed-option gate,
// creates and starts the instance and finds its selected outbound.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "engines/singbox/instance.h"
#include "lumarin/config/supervise/core_slots.h"

namespace lumarin::config {

class SbCore final : public CoreInstance {
 public:
  static constexpr size_t kMaxDrains = 32;

  explicit SbCore(std::shared_ptr<singbox::Instance> inst) : inst_(std::move(inst)) {}
  ~SbCore() override;

  const std::shared_ptr<singbox::Instance>& instance() const { return inst_; }

  void stopDrains() override;
  Task<void> close() override;
  bool closed() const;

  // Registers a drain's stop action; 0 when the drains are stopped or full.
  uint64_t addDrain(std::function<void()> stop);
  void removeDrain(uint64_t id);
  size_t drains() const;

 private:
  std::shared_ptr<singbox::Instance> inst_;
  mutable std::mutex mu_;
  bool drainsStopped_ = false;
  uint64_t nextDrain_ = 1;
  std::map<uint64_t, std::function<void()>> drains_;
};
using SbCorePtr = std::shared_ptr<SbCore>;

// What a build or rebuild yields: the started core, its selected outbound
// (route.final, else the default), the outbound tagged "direct" (if any).
struct SbState {
  SbCorePtr core;
  singbox::OutboundPtr out;
  singbox::OutboundPtr direct;
  std::shared_ptr<singbox::HistoryStore> history;
  const singbox::OutboundManager* manager() const { return core ? &core->instance()->outbounds() : nullptr; }
};

struct SbBuildSteps {
  // Error prefixes of the steps ("parse singbox options: ", "rebuild: parse options: ", ...).
  std::string parse = "parse singbox options: ";
  std::string create = "create singbox instance: ";
  std::string start = "start singbox instance: ";
  std::string noFinal = "singbox: no final/default outbound found (set route.final)";
  // A rebuild drops the route's rules too and adds the default resolver.
  bool dropRules = false;
  HostPort defaultDNS{"1.1.1.1", 53};
  // The log output path (opened through a file manager mapping every path
  // to it); empty: the engine logs nothing.
  std::string logPath;
};

// Parses json, applies the gate (reported through gateReport), drops the
// inbounds and the route's interface settings, creates and starts the
// instance and selects its outbound.
Result<SbState> sbBuildCore(const std::string& json, const SbBuildSteps& steps, singbox::InstanceDeps deps,
                            singbox::GateReport* gateReport = nullptr);

// The largest member count of the instance's URL-test groups.
size_t sbLargestGroup(const singbox::Instance& inst);

// Polls every `poll` until some URL-test group has a selection or one of its
// members has a history entry, `limit` passes, or ctx ends. True when one
// was seen.
Task<bool> sbWaitFirstSelection(Context ctx, std::shared_ptr<singbox::Instance> inst, Duration limit,
                                Duration poll = std::chrono::milliseconds(20));

}  // namespace lumarin::config
