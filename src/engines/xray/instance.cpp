#include "engines/xray/instance.h"

#include "base/async.h"
#include "base/format.h"
#include "engines/xray/handlers.h"
#include "engines/xray/http_probe.h"
#include "engines/xray/outbound_builder.h"

namespace lumarin::xray {

namespace {

const ContextKey<std::weak_ptr<Instance>> kInstanceKey{"xray instance"};

OutboundManager::Spawn spawnInto(TaskGroup& tasks) {
  return [&tasks](Task<void> op, const char* what) { return tasks.spawn(std::move(op), what); };
}

BuildDeps buildDeps(const InstanceDeps& deps, const std::shared_ptr<DnsClient>& dns, const std::shared_ptr<OutboundManager>& om) {
  std::weak_ptr<OutboundManager> weak = om;
  BuildDeps b;
  b.hooks = deps.hooks;
  b.dns = dns;
  b.hops.stream = [weak](const std::string& tag) -> StreamDialerPtr {
    auto m = weak.lock();
    return m ? m->streamDialerOf(tag) : nullptr;
  };
  b.hops.packet = [weak](const std::string& tag) -> PacketDialerPtr {
    auto m = weak.lock();
    return m ? m->packetDialerOf(tag) : nullptr;
  };
  return b;
}

}  // namespace

Instance::Instance(Config cfg, InstanceDeps deps) : cfg_(std::move(cfg)), deps_(std::move(deps)), tasks_("xray instance") {}

Instance::~Instance() {
  tasks_.cancel();
  if (cancelCtx_) cancelCtx_();
}

Result<std::shared_ptr<Instance>> Instance::create(Config cfg, InstanceDeps deps) {
  std::shared_ptr<Instance> inst(new Instance(std::move(cfg), std::move(deps)));
  if (Error e = inst->build()) return fail(e);
  return inst;
}

Error Instance::build() {
  auto [ctx, cancel] = withCancel(Context::background());
  ctx_ = ctx.withValue(kInstanceKey, weak_from_this());
  cancelCtx_ = cancel;

  log_ = std::make_shared<LogFeature>(cfg_.log);
  dns_ = std::make_shared<DnsClient>(cfg_.dns);
  om_ = std::make_shared<OutboundManager>(spawnInto(tasks_));
  BuildDeps deps = buildDeps(deps_, dns_, om_);
  deps.log = log_;
  for (const auto& o : cfg_.outbounds) {
    auto h = buildOutbound(cfg_, o, deps);
    if (!h) return errorf("%s: %w", o.name(), h.error());
    if (Error e = om_->addHandler(*h)) return e;
  }
  router_ = std::make_shared<Router>(cfg_.routing, om_, dns_);
  dispatcher_ = std::make_shared<Dispatcher>(om_, router_, cfg_.level(0), log_);
  ProbeFn prober = newHttpProber(dispatcher_);
  if (cfg_.observatory) observatory_ = std::make_shared<Observatory>(*cfg_.observatory, om_, prober);
  if (cfg_.burstObservatory) burst_ = std::make_shared<BurstObservatory>(*cfg_.burstObservatory, om_, prober);
  router_->setObservers(observatory_, burst_);

  features_ = {log_, dns_, om_, router_, dispatcher_};
  if (observatory_) features_.push_back(observatory_);
  if (burst_) features_.push_back(burst_);
  return {};
}

Error Instance::start() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::make("xray: the instance is closed");
    if (running_) return Error::make("xray: the instance runs already");
  }
  // Chains whose hop is neither in the document nor added by the client.
  for (const auto& o : cfg_.outbounds)
    if (!o.viaTag().empty() && !om_->handler(o.viaTag()))
      return errorf("%s: the outbound %q it dials through is not there", o.name(), o.viaTag());
  for (;;) {
    std::shared_ptr<Feature> f;
    {
      std::lock_guard lk(mu_);
      if (started_ >= features_.size()) {
        running_ = true;
        break;
      }
      f = features_[started_];
    }
    if (Error e = f->start()) return errorf("%s: %w", f->featureName(), e);
    std::lock_guard lk(mu_);
    ++started_;
  }
  log_->write(LogSeverity::Info, format("instance started: %d outbound(s), %d rule(s), %d balancer(s)", cfg_.outbounds.size(),
                                        cfg_.routing.rules.size(), cfg_.routing.balancers.size()));
  return {};
}

Task<void> Instance::close() {
  std::vector<std::shared_ptr<Feature>> fs;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    closed_ = true;
    running_ = false;
    fs = features_;
  }
  // Client features first (they were added last), then the built-in ones
  // from the observatories down to the log.
  for (auto it = fs.rbegin(); it != fs.rend(); ++it) co_await (*it)->close();
  if (cancelCtx_) cancelCtx_();
  co_await tasks_.shutdown();
}

void Instance::closeBlocking() {
  if (Runtime::get().onLoopThread()) {
    // Cannot wait for the loop on the loop: end what runs and leave.
    tasks_.cancel();
    if (cancelCtx_) cancelCtx_();
    return;
  }
  (void)runSync([](Instance* self) -> Task<Error> {
    co_await self->close();
    co_return Error{};
  }(this));
}

bool Instance::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool Instance::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error Instance::addFeature(std::shared_ptr<Feature> f) {
  bool run;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::make("xray: the instance is closed");
    features_.push_back(f);
    run = running_;
    if (run) ++started_;
  }
  if (run)
    if (Error e = f->start()) return errorf("%s: %w", f->featureName(), e);
  return {};
}

std::shared_ptr<Instance> instanceFromContext(const Context& ctx) {
  const auto* w = ctx.value(kInstanceKey);
  return w ? w->lock() : nullptr;
}

// ---- one outbound alone ---------------------------------------------------

namespace {

class StandaloneOutbound final : public OutboundHandler {
 public:
  StandaloneOutbound() : om_(std::make_shared<OutboundManager>(spawnInto(tasks_))) {}
  ~StandaloneOutbound() override {
    closeNow();
    tasks_.cancel();
  }
  const std::string& tag() const override { return inner_->tag(); }
  Error start() override { return om_->start(); }
  Error close() override {
    closeNow();
    return {};
  }
  Task<void> dispatch(Context ctx, Destination dest, Link link) override {
    return inner_->dispatch(std::move(ctx), std::move(dest), std::move(link));
  }
  void retireCarriers() override { inner_->retireCarriers(); }
  void releaseCarriers() override { inner_->releaseCarriers(); }

  TaskGroup tasks_{"xray outbound alone"};
  std::shared_ptr<OutboundManager> om_;
  OutboundHandlerPtr inner_;

 private:
  void closeNow() {
    for (auto& h : om_->handlers()) h->close();
  }
};

}  // namespace

Result<OutboundHandlerPtr> buildOutboundAlone(const Config& cfg, std::string_view tag, InstanceDeps deps) {
  const OutboundConfig* o = cfg.outbound(tag);
  if (!o) return fail(errorf("xray: no outbound tagged %q in the document", tag));
  auto alone = std::make_shared<StandaloneOutbound>();
  auto dns = std::make_shared<DnsClient>(cfg.dns);
  BuildDeps bd = buildDeps(deps, dns, alone->om_);
  // The outbound, then each outbound its chain goes through.
  std::vector<const OutboundConfig*> chain = {o};
  while (!chain.back()->viaTag().empty()) {
    const std::string& via = chain.back()->viaTag();
    const OutboundConfig* hop = cfg.outbound(via);
    if (!hop) return fail(errorf("its hop %s is not in the config", via));
    if (std::find(chain.begin(), chain.end(), hop) != chain.end()) return fail(errorf("its chain through %s is circular", via));
    chain.push_back(hop);
  }
  for (const auto* c : chain) {
    auto h = buildOutbound(cfg, *c, bd);
    if (!h) {
      if (c == o) return fail(h.error());
      return fail(errorf("its hop %s cannot be used (%w)", c->tag, h.error()));
    }
    if (Error e = alone->om_->addHandler(*h)) return fail(e);
    if (c == o) alone->inner_ = *h;
  }
  return alone;
}

}  // namespace lumarin::xray
