#include "platform/linux/linux_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/direct.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/linux/control_socket.h"
#include "platform/linux/path_source.h"
#include "platform/linux/process_facts.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/rtnl.h"
#include "platform/linux/tun_device.h"

namespace lumarin::platform::linuxos {

namespace {

bool isWireless(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  struct stat st {};
  return stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0 ||
         stat(("/sys/class/net/" + name + "/phy80211").c_str(), &st) == 0;
}

// A path monitor over the shared path source: the current path when it
// starts, then every change, on the queue it was started on.
class LinuxPathMonitor final : public PathMonitor {
 public:
  explicit LinuxPathMonitor(std::shared_ptr<PathSource> source) : source_(std::move(source)) {}
  ~LinuxPathMonitor() override { cancel(); }

  void setUpdateHandler(std::function<void(const NetworkPath&)> handler) override {
    std::lock_guard lk(state_->mu);
    state_->handler = std::move(handler);
  }
  void start(std::shared_ptr<DispatchQueue> queue) override {
    std::lock_guard lk(state_->mu);
    if (subscription_ || cancelled_) return;
    state_->queue = std::move(queue);
    std::weak_ptr<State> weak = state_;
    subscription_ = source_->subscribe([weak](const NetworkPath&, const NetworkPath& p) {
      if (auto s = weak.lock()) s->deliver(p);
    });
    state_->deliverLocked(source_->current());
  }
  void cancel() override {
    uint64_t sub;
    {
      std::lock_guard lk(state_->mu);
      cancelled_ = true;
      state_->queue.reset();
      sub = subscription_;
      subscription_ = 0;
    }
    if (sub) source_->unsubscribe(sub);
  }
  std::optional<NetworkPath> currentPath() const override {
    std::lock_guard lk(state_->mu);
    return state_->last;
  }

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void(const NetworkPath&)> handler;
    std::optional<NetworkPath> last;
    void deliver(const NetworkPath& p) {
      std::lock_guard lk(mu);
      deliverLocked(p);
    }
    void deliverLocked(const NetworkPath& p) {
      if (!queue) return;
      last = p;
      if (handler) queue->async([h = handler, p] { h(p); });
    }
  };
  std::shared_ptr<PathSource> source_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  uint64_t subscription_ = 0;
  bool cancelled_ = false;
};

}  // namespace

Result<std::unique_ptr<LinuxPlatform>> LinuxPlatform::create(Options o) {
  if (!o.skipPrivilegeCheck)
    if (Error e = checkNetworkAdmin()) return fail(e);
  std::unique_ptr<LinuxPlatform> p(new LinuxPlatform());
  p->opts_ = std::move(o);
  p->paths_ = PlatformPaths::forStateRoot(p->opts_.stateRoot);
  if (Error e = p->paths_.ensureDirectories()) return fail(errorf("state directory: %w", e));

  p->mainQueue_ = SerialQueue::make("main");
  p->providerQueue_ = SerialQueue::make("platform.provider");
  p->settingsQueue_ = SerialQueue::make("platform.settings");
  p->eventQueue_ = SerialQueue::make("platform.events");
  p->flowQueue_ = SerialQueue::make("platform.packet-flow");

  auto standard = SettingsStore::open(p->paths_.standardSettingsFile);
  if (!standard) return fail(standard.error());
  p->standard_ = std::move(*standard);
  auto group = SettingsStore::open(p->paths_.appGroupSettingsFile);
  if (group) {
    p->group_ = std::move(*group);
  } else {
    log::warn("app-group settings cannot be opened", {{"err", group.error()}});
  }
  p->console_ = ConsoleSink::make(log::Level::Info);

  auto rtnl = RtnlSocket::open();
  if (!rtnl) return fail(rtnl.error());
  p->rtnl_ = std::move(*rtnl);
  auto tun = TunDevice::open(p->opts_.deviceName, p->flowQueue_);
  if (!tun) return fail(tun.error());
  p->tun_ = std::move(*tun);
  if (Error e = p->rtnl_->setLinkMTU(p->tun_->index(), p->opts_.mtu)) return fail(e);
  if (Error e = p->rtnl_->setLinkUp(p->tun_->index(), true)) return fail(e);

  auto source = PathSource::start(isWireless);
  if (!source) return fail(errorf("path monitor: %w", source.error()));
  p->pathSource_ = std::move(*source);
  p->pathSource_->ignoreInterface(p->tun_->index());
  LinuxPlatform* raw = p.get();
  p->pathSubscription_ = p->pathSource_->subscribe([raw](const NetworkPath& oldPath, const NetworkPath& newPath) {
    std::vector<DefaultPathObserver> observers;
    {
      std::lock_guard lk(raw->mu_);
      for (auto& [t, ob] : raw->observers_) observers.push_back(ob);
    }
    for (auto& ob : observers) raw->eventQueue_->async([ob, oldPath, newPath] { ob(oldPath, newPath); });
  });

  // Everything into the tunnel means nothing around it, even after the
  // process dies: the tunnel's table then fails closed.
  RoutingOptions routing = p->opts_.routing;
  if (p->opts_.protocol && p->opts_.protocol->includeAllNetworks) routing.failClosed = true;
  p->routing_ = std::make_unique<TunnelRouting>(*p->rtnl_, p->tun_->index(), routing);
  if (!p->opts_.resolvConf.empty()) {
    p->resolv_ = std::make_unique<ResolvConf>(p->opts_.resolvConf, p->paths_.savedResolvConf);
    // A saved copy here means a previous process never put the original back.
    if (Error e = p->resolv_->restore()) log::warn("restoring a previous tunnel's resolv.conf failed", {{"err", e}});
  }
  // From here on every direct socket of the process bypasses the tunnel.
  setDirectSocketSettings({p->opts_.routing.fwmark, ""});

  if (p->opts_.controlSocket) {
    ControlServer::Options co;
    co.path = p->paths_.controlSocket;
    co.ownerUid = p->opts_.controlOwner;
    auto server = ControlServer::start(co, [raw](std::string message, AppMessageReply reply) {
      AppMessageHandler h;
      {
        std::lock_guard lk(raw->mu_);
        h = raw->messageHandler_;
      }
      if (h) {
        h(std::move(message), std::move(reply));
      } else {
        reply(std::nullopt);
      }
    });
    if (!server) return fail(server.error());
    p->control_ = std::move(*server);
  }
  return p;
}

LinuxPlatform::~LinuxPlatform() {
  control_.reset();  // no more messages
  teardown();
  if (pathSource_ && pathSubscription_) pathSource_->unsubscribe(pathSubscription_);
  pathSource_.reset();
  // The platform's own queues go before the members their blocks use.
  settingsQueue_.reset();
  eventQueue_.reset();
  flowQueue_.reset();
  globals_.clear();
}

const std::string& LinuxPlatform::deviceName() const { return tun_->name(); }
int LinuxPlatform::deviceIndex() const { return tun_->index(); }
const TunnelRouting::Applied& LinuxPlatform::appliedRouting() const { return routing_->applied(); }
PacketFlow& LinuxPlatform::packetFlow() { return *tun_; }

Error LinuxPlatform::applySettings(const std::optional<TunnelNetworkSettings>& s) {
  {
    std::lock_guard lk(mu_);
    if (tornDown_) return Error::make("the tunnel is stopped; its settings can no longer change");
  }
  if (!s) {
    Error routes = routing_->clear();
    Error dns = resolv_ ? resolv_->restore() : Error{};
    if (routes) return errorf("removing tunnel routes: %w", routes);
    if (dns) return errorf("restoring DNS: %w", dns);
    return {};
  }
  auto plan = planTunnelSettings(*s);
  if (!plan) return plan.error();
  if (Error e = routing_->apply(*plan)) return errorf("applying tunnel routes: %w", e);
  if (resolv_)
    if (Error e = resolv_->apply(*plan)) return errorf("applying DNS: %w", e);
  return {};
}

void LinuxPlatform::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                             std::function<void(Error)> completion) {
  settingsQueue_->async([this, settings = std::move(settings), completion = std::move(completion)] {
    Error e = applySettings(settings);
    if (completion) completion(e);
  });
}

std::optional<NetworkPath> LinuxPlatform::defaultPath() const {
  NetworkPath p = pathSource_->current();
  if (p.status == PathStatus::invalid) return std::nullopt;
  return p;
}

uint64_t LinuxPlatform::addDefaultPathObserver(DefaultPathObserver observer) {
  std::lock_guard lk(mu_);
  uint64_t t = nextToken_++;
  observers_[t] = std::move(observer);
  return t;
}

Error LinuxPlatform::removeDefaultPathObserver(uint64_t token) {
  std::lock_guard lk(mu_);
  if (observers_.erase(token) == 0) return errorf("no default-path observer %d", token);
  return {};
}

bool LinuxPlatform::reasserting() const {
  std::lock_guard lk(mu_);
  return reasserting_;
}

void LinuxPlatform::setReasserting(bool on) {
  std::lock_guard lk(mu_);
  reasserting_ = on;
}

void LinuxPlatform::cancelTunnel(Error error) {
  std::function<void(Error)> handler;
  {
    std::lock_guard lk(mu_);
    handler = cancelHandler_;
  }
  if (handler) handler(std::move(error));
}

void LinuxPlatform::setCancelHandler(std::function<void(Error)> handler) {
  std::lock_guard lk(mu_);
  cancelHandler_ = std::move(handler);
}

void LinuxPlatform::setAppMessageHandler(AppMessageHandler handler) {
  std::lock_guard lk(mu_);
  messageHandler_ = std::move(handler);
}

void LinuxPlatform::teardown() {
  if (!settingsQueue_ || !routing_ || !tun_) return;  // create() failed before the tunnel existed
  settingsQueue_->sync([this] {
    {
      std::lock_guard lk(mu_);
      if (tornDown_) return;
      tornDown_ = true;
    }
    if (Error e = routing_->clear()) log::error("removing the tunnel's routes failed", {{"err", e}});
    if (resolv_)
      if (Error e = resolv_->restore()) log::error("restoring resolv.conf failed", {{"err", e}});
    tun_->close();
  });
}

std::unique_ptr<PathMonitor> LinuxPlatform::makePathMonitor() {
  return std::make_unique<LinuxPathMonitor>(pathSource_);
}

std::shared_ptr<DispatchQueue> LinuxPlatform::globalQueue(QoS qos) {
  std::lock_guard lk(mu_);
  auto& q = globals_[qos];
  if (!q) q = ConcurrentQueue::make(globalQueueLabel(qos));
  return q;
}

std::shared_ptr<DispatchQueue> LinuxPlatform::makeSerialQueue(std::string label) {
  return SerialQueue::make(std::move(label));
}

Result<std::vector<InterfaceAddress>> LinuxPlatform::interfaceAddresses() { return linuxos::interfaceAddresses(); }

Result<WallTime> LinuxPlatform::bootTime() { return linuxos::bootTime(); }

}  // namespace lumarin::platform::linuxos
