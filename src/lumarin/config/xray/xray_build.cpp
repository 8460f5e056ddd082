#include "lumarin/config/xray/xray_build.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "engines/xray/loader.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "lumarin/config/supervise/live_transport.h"
#include "lumarin/config/xray/first_hop.h"
#include "lumarin/config/xray/json_fold.h"

namespace lumarin::config {

namespace {

// Every instance this process built, for counting the ones still running.
struct BuiltInstances {
  std::mutex mu;
  std::vector<std::weak_ptr<xray::Instance>> all;
};
BuiltInstances& builtInstances() {
  static BuiltInstances b;
  return b;
}
void noteBuilt(const std::shared_ptr<xray::Instance>& inst) {
  auto& b = builtInstances();
  std::lock_guard lk(b.mu);
  std::erase_if(b.all, [](const auto& w) { return w.expired(); });
  b.all.push_back(inst);
}

bool noFile(const std::string& p) { return p.empty() || p == "none"; }

// Opens (creating) the file without following a link: whether the core may
// write its error log there.
bool openableLog(const std::string& path) {
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The shapes of every tagged outbound: muxed by its own mux, shared when
// any outbound of its chain is muxed.
std::map<std::string, XrayShape> shapesOf(const xray::Config& cfg) {
  std::map<std::string, XrayShape> out;
  auto ownMux = [](const xray::OutboundConfig& o) { return o.mux.enabled && o.mux.concurrency >= 0; };
  for (const auto& o : cfg.outbounds) {
    if (o.tag.empty()) continue;
    XrayShape s;
    s.muxed = ownMux(o);
    s.shared = s.muxed;
    std::set<std::string> seen{o.tag};
    const xray::OutboundConfig* cur = &o;
    for (int step = 0; step < 64 && !cur->viaTag().empty(); ++step) {
      const xray::OutboundConfig* next = cfg.outbound(cur->viaTag());
      if (!next || !seen.insert(next->tag).second) break;
      if (ownMux(*next)) s.shared = true;
      cur = next;
    }
    out[o.tag] = s;
  }
  return out;
}

}  // namespace

Task<void> XrayCore::close() {
  if (inst_ && !inst_->closed()) co_await inst_->close();
}

bool XrayCore::sessionOver() const {
  if (drainsStopped_.load()) return true;
  uint64_t e = drainsEpoch_.load();
  return e != 0 && e != currentConnEpoch();
}

size_t xrayLiveInstanceCount() {
  auto& b = builtInstances();
  std::lock_guard lk(b.mu);
  size_t n = 0;
  for (const auto& w : b.all)
    if (auto i = w.lock(); i && !i->closed()) ++n;
  return n;
}

std::string xrayCoreLogPath() {
  std::string name = brandStateName("zelqa-singbox.log");
  std::string dir = coreLogDir();
  if (!dir.empty()) return dir + "/" + name;
  return stateFilePath(name);
}

Error xrayLogRefusal(const xray::LogConfig& log, const std::string& ownLogPath) {
  if (!noFile(log.access))
    return Error::make("xray config names an access-log file: refused, this client keeps the access log off");
  if (!noFile(log.error) && log.error != ownLogPath)
    return Error::make("xray config names an error-log file other than the client's own Debug log: refused");
  return {};
}

Task<Result<XrayBuild>> buildXrayInstance(Context ctx, std::string json, XrayTLSExtras extras, XrayBuildDeps deps) {
  XrayBuild b;

  // 1. Pre-resolution, the core log, the first hop.
  auto doc = decodeJSONValue(json);
  if (!doc) co_return fail(errorf("parse xray config: %w", doc.error()));
  if (!doc->is_object()) co_return fail(Error::make("parse xray config: the document is not an object"));
  XrayResolveOutcome res = co_await xrayResolveServers(ctx, *doc, deps.lookup);
  if (res.reused > 0)
    appendRouteLog(format("[xray] %d server domain(s) could not be re-resolved — reusing the last-known IP(s)", res.reused));
  std::string ownLog;
  if (deps.setCoreLog) {
    std::string path = xrayCoreLogPath();
    if (openableLog(path)) {
      ownLog = path;
      Json& log = (*doc)["log"];
      if (!log.is_object()) log = Json::object();
      log["error"] = path;
    }
  }
  b.firstHop = xrayFirstHop(*doc);
  if (const Json* r = member(*doc, "routing"))
    if (const Json* bal = member(*r, "balancers"); bal && bal->is_array() && !bal->empty()) b.hasBalancers = true;
  auto text = encodeJSON(*doc);
  if (!text) co_return fail(errorf("parse xray config: %w", text.error()));
  b.json = *text;

  // 2-3. Under the globals lock: extras, load, refusals, create, start.
  std::shared_ptr<xray::Instance> inst;
  Error failed;
  {
    std::lock_guard lk(xrayGlobalsLock());
    xrayApplyExtrasLocked(extras);
    auto cfg = xray::loadConfig(b.json);
    if (!cfg) {
      failed = errorf("parse xray config: %w", cfg.error());
    } else if (Error refusal = xrayLogRefusal(cfg->log, ownLog)) {
      failed = refusal;
    } else {
      b.shapes = shapesOf(*cfg);
      auto created = xray::Instance::create(std::move(*cfg), deps.instance);
      if (!created) {
        failed = errorf("create xray instance: %w", created.error());
      } else {
        inst = *created;
        noteBuilt(inst);
        if (Error e = inst->start()) {
          failed = errorf("start xray instance: %w", e);
        } else {
          xrayAdoptGlobalsLocked(inst);
        }
      }
    }
    // 5. A failure puts the live transport's settings back.
    if (failed) xrayRestoreLiveLocked();
  }
  if (failed) {
    if (inst) co_await inst->close();
    co_return fail(failed);
  }

  auto core = std::make_shared<XrayCore>(inst);
  if (!inst->dispatcher()) {
    co_await core->close();
    xrayRestoreLive();
    co_return fail(Error::make("xray instance has no dispatcher"));
  }
  b.core = core;
  b.ctx = inst->context();
  b.dispatcher = inst->dispatcher();
  b.hasDirect = inst->outbounds() && inst->outbounds()->handler("direct") != nullptr;
  for (const auto& [tag, s] : b.shapes) {
    b.muxed = b.muxed || s.muxed;
    b.shared = b.shared || s.shared;
  }
  co_return b;
}

}  // namespace lumarin::config
