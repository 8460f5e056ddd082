// Building one instance of the xray engine from a normalized document:
// server pre-resolution, the client's core log as the error log, the first
// hop, then under the process-wide globals lock the TLS extras, the load,
// the log refusals, creation and start. Whatever fails closes what was made
// and puts the live transport's process-wide settings back; a success
// adopts them for the new instance.
//
//   auto b = co_await buildXrayInstance(ctx, json, extras, deps);
//   b->instance->dispatcher()->dispatch(...)
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/net.h"
#include "engines/xray/instance.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/xray/xray_globals.h"
#include "lumarin/config/xray/xray_resolve.h"

namespace lumarin::config {

// A running instance as the core slots see it. Its drains are bound to the
// connection epoch of the session it serves; a flush or discard of a flow
// asks whether that session is over.
class XrayCore final : public CoreInstance {
 public:
  explicit XrayCore(std::shared_ptr<xray::Instance> inst) : inst_(std::move(inst)) {}
  void stopDrains() override { drainsStopped_.store(true); }
  Task<void> close() override;

  const std::shared_ptr<xray::Instance>& instance() const { return inst_; }
  void bindDrains(uint64_t epoch) { drainsEpoch_.store(epoch); }
  uint64_t drainsEpoch() const { return drainsEpoch_.load(); }
  bool drainsStopped() const { return drainsStopped_.load(); }
  // The session its drains serve has ended (stopped, or bound to an epoch
  // that is no longer current).
  bool sessionOver() const;

 private:
  std::shared_ptr<xray::Instance> inst_;
  std::atomic<uint64_t> drainsEpoch_{0};
  std::atomic<bool> drainsStopped_{false};
};
using XrayCorePtr = std::shared_ptr<XrayCore>;

// How a tagged outbound carries its flows.
struct XrayShape {
  bool muxed = false;   // an enabled mux with TCP concurrency >= 0
  bool shared = false;  // rides a carrier other flows use (itself or its chain muxed)
};

struct XrayBuild {
  XrayCorePtr core;
  Context ctx;
  std::shared_ptr<xray::Dispatcher> dispatcher;
  bool hasDirect = false;  // an outbound handler tagged "direct"
  bool muxed = false;
  bool shared = false;
  std::map<std::string, XrayShape> shapes;
  std::string firstHop;
  std::vector<std::string> notes;  // build notes, without the "[xray] " prefix
  std::string json;                // what the core loaded
  bool hasBalancers = false;
};

struct XrayBuildDeps {
  XrayLookup lookup;        // null: the system resolver
  xray::InstanceDeps instance;
  bool setCoreLog = true;   // point log.error at the client's core log when it opens
};

// "xray config names an access-log file: ..." and the error-log refusal, or
// nothing, for the log section the core loaded.
Error xrayLogRefusal(const xray::LogConfig& log, const std::string& ownLogPath);

// The client's core log file ("" when there is no state directory).
std::string xrayCoreLogPath();

Task<Result<XrayBuild>> buildXrayInstance(Context ctx, std::string json, XrayTLSExtras extras, XrayBuildDeps deps);

// The number of instances built by this process and not yet closed (tests:
// a failed build must leave none running).
size_t xrayLiveInstanceCount();

}  // namespace lumarin::config
