#include "engines/singbox/instance.h"

#include "base/async.h"
#include "base/format.h"
#include "engines/singbox/options_loader.h"
#include "engines/singbox/outbound_kinds.h"

namespace lumarin::singbox {

Result<std::shared_ptr<Instance>> Instance::create(Options options, InstanceDeps deps) {
  std::shared_ptr<Instance> inst(new Instance());
  inst->gate_ = applyOptionHooks(options, deps.optionHooks);
  if (Error e = checkReferences(options)) return fail(e);

  int fd = -1;
  if (!options.log.disabled && !options.log.output.empty()) {
    FileManager open = deps.fileManager ? deps.fileManager : FileManager(openLogFileNoFollow);
    auto opened = open(options.log.output);
    if (!opened) return fail(errorf("open log output: %w", opened.error()));
    fd = *opened;
  }
  auto env = std::make_shared<EngineEnv>();
  env->log = std::make_shared<EngineLog>(options.log, fd, deps.console);
  env->deps = std::move(deps);
  env->tasks = std::make_shared<TaskGroup>("singbox instance");
  env->history = std::make_shared<HistoryStore>();
  env->defaultMark = options.route.defaultMark;
  env->defaultInterface = options.route.defaultInterface;
  // Outbounds are looked up at dial time without keeping them alive: the
  // manager holds them, and they hold the environment.
  auto managerSlot = std::make_shared<std::weak_ptr<OutboundManager>>();
  env->outbound = [managerSlot](const std::string& tag) -> OutboundPtr {
    auto m = managerSlot->lock();
    return m ? m->outbound(tag) : nullptr;
  };
  env->dns = std::make_shared<Resolver>(options.dns, options.route.defaultDomainResolver, env->log, env->outbound);

  std::vector<OutboundPtr> list;
  std::vector<std::shared_ptr<OutboundGroup>> groups;
  for (const auto& o : options.outbounds) {
    if (std::holds_alternative<SelectorOutbound>(o.settings)) {
      auto g = std::make_shared<SelectorGroup>(o, env);
      groups.push_back(g);
      list.push_back(g);
    } else if (std::holds_alternative<URLTestOutbound>(o.settings)) {
      auto g = std::make_shared<URLTestGroup>(o, env);
      groups.push_back(g);
      inst->urlTests_.push_back(g);
      list.push_back(g);
    } else {
      auto ob = buildOutbound(o, env);
      if (!ob) return fail(ob.error());
      list.push_back(std::move(*ob));
    }
  }
  inst->manager_ = std::make_shared<OutboundManager>(std::move(list));
  *managerSlot = inst->manager_;
  for (size_t i = 0, gi = 0; i < options.outbounds.size(); ++i) {
    const auto& o = options.outbounds[i];
    const std::vector<std::string>* tags = nullptr;
    if (const auto* s = std::get_if<SelectorOutbound>(&o.settings)) tags = &s->outbounds;
    else if (const auto* u = std::get_if<URLTestOutbound>(&o.settings)) tags = &u->outbounds;
    if (!tags) continue;
    std::vector<OutboundPtr> members;
    for (const auto& t : *tags) members.push_back(inst->manager_->outbound(t));
    groups[gi++]->bind(std::move(members));
  }
  if (options.ntp && options.ntp->enabled)
    env->log->log(LogLevel::Warn, "ntp: the time service is not part of this build; the system clock is used");
  inst->env_ = std::move(env);
  inst->options_ = std::move(options);
  return inst;
}

Instance::~Instance() {
  if (!env_) return;
  env_->closed = true;
  env_->tasks->cancel();
}

Error Instance::start() {
  if (env_->closed) return instanceClosedError();
  if (started_) return {};
  started_ = true;
  for (const auto& g : urlTests_) g->start();
  env_->log->log(LogLevel::Info, format("engine started: %d outbounds, %d URL-test groups", manager_->outbounds().size(),
                                        urlTests_.size()));
  return {};
}

Task<void> Instance::close() {
  auto env = env_;
  if (!env->closed.exchange(true)) env->log->log(LogLevel::Info, "engine closing");
  co_await env->tasks->shutdown();
}

void Instance::closeBlocking() {
  if (!env_->closed.exchange(true)) env_->log->log(LogLevel::Info, "engine closing");
  env_->tasks->join();
}

}  // namespace lumarin::singbox
