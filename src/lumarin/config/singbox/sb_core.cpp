/*
 * Wraps a started singbox engine instance together with a mutex-guarded registry of drain stop
 * callbacks, and builds such instances from JSON options. stopDrains closes the registry for good
 * and runs every stop action, and close does this before awaiting the instance's own close.
 * sbBuildCore rewrites the parsed options for tunnel use, creates and starts the instance, and
 * returns the started core with its chosen outbounds. sbWaitFirstSelection polls the URL-test
 * groups until one reports a selection or tested member.
 */
#include "lumarin/config/singbox/sb_core.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/async.h"
#include "base/format.h"
#include "engines/singbox/options_loader.h"

namespace lumarin::config {

// Does nothing when close already finished; otherwise it blocks until the instance has shut down.
SbCore::~SbCore() {
  // An instance nobody closed (a build that failed half way) stops here.
  if (inst_ && !inst_->closed()) inst_->closeBlocking();
}

void SbCore::stopDrains() {
  std::map<uint64_t, std::function<void()>> stops;
  {
    std::lock_guard lk(mu_);
    drainsStopped_ = true;
    // The stops run after the lock is released, so a stop that calls removeDrain does not block on
    // the non-recursive mu_.
    stops.swap(drains_);
  }
  for (auto& [id, stop] : stops) stop();
}

Task<void> SbCore::close() {
  stopDrains();
  if (inst_) co_await inst_->close();
}

bool SbCore::closed() const { return !inst_ || inst_->closed(); }

uint64_t SbCore::addDrain(std::function<void()> stop) {
  std::lock_guard lk(mu_);
  // Ids start at 1, so 0 always means refused. After stopDrains nothing can register again,
  // because the flag is never reset.
  if (drainsStopped_ || drains_.size() >= kMaxDrains || closed()) return 0;
  uint64_t id = nextDrain_++;
  drains_.emplace(id, std::move(stop));
  return id;
}

void SbCore::removeDrain(uint64_t id) {
  std::lock_guard lk(mu_);
  // Erasing an unknown id, or one already taken by stopDrains, is a no-op.
  drains_.erase(id);
}

size_t SbCore::drains() const {
  std::lock_guard lk(mu_);
  return drains_.size();
}

Result<SbState> sbBuildCore(const std::string& json, const SbBuildSteps& steps, singbox::InstanceDeps deps,
                            singbox::GateReport* gateReport) {
  auto opts = singbox::parseOptions(json);
  if (!opts) return fail(errorf("%s%w", steps.parse, opts.error()));
  singbox::Options o = std::move(*opts);
  // The engine never owns the device's TUN: the tunnel does.
  o.inboundsDropped = 0;
  o.route.autoDetectInterface = false;
  o.route.defaultInterface.clear();
  o.route.defaultMark = 0;
  if (steps.dropRules) {
    o.route.rules = o.route.ruleSets = 0;
    o.route.geoip = o.route.geosite = false;
  }
  if (o.dns.servers.empty()) {
    singbox::DnsServerOptions s;
    s.tag = "dns-default";
    s.type = "udp";
    s.server = steps.defaultDNS.host;
    s.serverPort = steps.defaultDNS.port;
    o.dns.servers.push_back(s);
    if (o.route.defaultDomainResolver.empty()) o.route.defaultDomainResolver = "dns-default";
  }
  o.log.level = singbox::LogLevel::Warn;
  o.log.timestamp = true;
  if (steps.logPath.empty()) {
    o.log.disabled = true;
    o.log.output.clear();
  } else {
    o.log.disabled = false;
    o.log.output = steps.logPath;
    const std::string path = steps.logPath;
    // Every path the engine asks for is the state log, never followed
    // through a link.
    deps.fileManager = [path](const std::string&) -> Result<int> { return singbox::openLogFileNoFollow(path); };
  }
  auto hooks = singbox::typedOptionGate();
  // The gate hooks are placed ahead of any hooks the caller passed.
  deps.optionHooks.insert(deps.optionHooks.begin(), hooks.begin(), hooks.end());

  auto inst = singbox::Instance::create(std::move(o), std::move(deps));
  if (!inst) return fail(errorf("%s%w", steps.create, inst.error()));
  // The report is taken before start, so it is filled even when start fails.
  if (gateReport) *gateReport = (*inst)->gateReport();
  auto core = std::make_shared<SbCore>(*inst);
  if (Error e = (*inst)->start()) {
    (*inst)->closeBlocking();
    return fail(errorf("%s%w", steps.start, e));
  }
  SbState st;
  st.core = core;
  const auto& mgr = (*inst)->outbounds();
  const std::string& final = (*inst)->options().route.final;
  // An unknown final tag falls through to the default outbound.
  if (!final.empty()) st.out = mgr.outbound(final);
  if (!st.out) st.out = mgr.defaultOutbound();
  if (!st.out) {
    (*inst)->closeBlocking();
    return fail(Error::make(steps.noFinal));
  }
  st.direct = mgr.outbound("direct");
  st.history = (*inst)->history();
  return st;
}

size_t sbLargestGroup(const singbox::Instance& inst) {
  size_t g = 0;
  // Yields 0 when there are no groups.
  for (const auto& grp : inst.urlTestGroups()) g = std::max(g, grp->members().size());
  return g;
}

Task<bool> sbWaitFirstSelection(Context ctx, std::shared_ptr<singbox::Instance> inst, Duration limit, Duration poll) {
  Clock& clock = Runtime::get().clock();
  const TimePoint until = clock.now() + limit;
  for (;;) {
    for (const auto& g : inst->urlTestGroups()) {
      if (!g->now().empty()) co_return true;
      for (const auto& m : g->members())
        if (inst->history()->load(m->tag())) co_return true;
    }
    // A selection is checked before the limit, so one present at the last poll still counts. A
    // closed instance ends the wait with false.
    if (ctx.done() || clock.now() >= until || inst->closed()) co_return false;
    if (!co_await sleepFor(poll)) co_return false;
  }
}

}  // namespace lumarin::config
