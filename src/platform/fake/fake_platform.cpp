#include "platform/fake/fake_platform.h"

#include <algorithm>

#include "base/async.h"
#include "base/format.h"
#include "base/runtime.h"

namespace lumarin::platform::fake {

// ---- packet flow ----

void FakePacketFlow::deliver(ReadHandler h, std::vector<Packet> batch) {
  std::vector<int> families;
  for (const auto& p : batch) families.push_back(packetFamily(p));
  delivery_->async([h = std::move(h), batch = std::move(batch), families = std::move(families)]() mutable {
    h(std::move(batch), std::move(families));
  });
}

void FakePacketFlow::readPackets(ReadHandler handler) {
  std::vector<Packet> batch;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (inbound_.empty()) {
      waiting_.push_back(std::move(handler));
      return;
    }
    batch = std::move(inbound_.front());
    inbound_.pop_front();
  }
  deliver(std::move(handler), std::move(batch));
}

void FakePacketFlow::injectPackets(std::vector<Packet> batch) {
  ReadHandler h;
  {
    std::lock_guard lk(mu_);
    if (closed_ || batch.empty()) return;
    if (waiting_.empty()) {
      inbound_.push_back(std::move(batch));
      return;
    }
    h = std::move(waiting_.front());
    waiting_.pop_front();
  }
  deliver(std::move(h), std::move(batch));
}

bool FakePacketFlow::writePackets(const std::vector<Packet>& packets, const std::vector<int>& families) {
  std::lock_guard lk(mu_);
  if (packets.size() != families.size() || closed_ || writesFail_) {
    failures_ += packets.size();
    return false;
  }
  for (size_t i = 0; i < packets.size(); ++i) written_.push_back({packets[i], families[i]});
  return true;
}

uint64_t FakePacketFlow::writeFailures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

std::vector<FakePacketFlow::Written> FakePacketFlow::written() const {
  std::lock_guard lk(mu_);
  return written_;
}

void FakePacketFlow::setWritesFail(bool fail) {
  std::lock_guard lk(mu_);
  writesFail_ = fail;
}

size_t FakePacketFlow::pendingReads() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

void FakePacketFlow::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  waiting_.clear();
  inbound_.clear();
}

bool FakePacketFlow::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- path monitors ----

struct FakePlatform::MonitorHub {
  struct Entry {
    std::shared_ptr<DispatchQueue> queue;
    std::function<void(const NetworkPath&)> handler;
    std::optional<NetworkPath> last;
  };
  std::mutex mu;
  std::optional<NetworkPath> path;
  std::map<uint64_t, Entry> active;
  uint64_t next = 1;

  // Under mu: queues path for one monitor when it is news to it.
  void offer(Entry& e) {
    if (!path || !e.handler || !e.queue) return;
    if (e.last && e.last->isEqualToPath(*path) && e.last->description == path->description) return;
    e.last = path;
    e.queue->async([h = e.handler, p = *path] { h(p); });
  }
};

namespace {

class FakePathMonitor final : public PathMonitor {
 public:
  explicit FakePathMonitor(std::shared_ptr<FakePlatform::MonitorHub> hub) : hub_(std::move(hub)) {}
  ~FakePathMonitor() override { cancel(); }

  void setUpdateHandler(std::function<void(const NetworkPath&)> handler) override {
    std::lock_guard lk(hub_->mu);
    handler_ = std::move(handler);
    if (id_) hub_->active[id_].handler = handler_;
  }
  void start(std::shared_ptr<DispatchQueue> queue) override {
    std::lock_guard lk(hub_->mu);
    if (id_ || cancelled_) return;
    id_ = hub_->next++;
    auto& e = hub_->active[id_];
    e.queue = std::move(queue);
    e.handler = handler_;
    hub_->offer(e);
  }
  void cancel() override {
    std::lock_guard lk(hub_->mu);
    cancelled_ = true;
    if (id_) hub_->active.erase(id_);
    id_ = 0;
  }
  std::optional<NetworkPath> currentPath() const override {
    std::lock_guard lk(hub_->mu);
    if (!id_) return std::nullopt;
    return hub_->path;
  }

 private:
  std::shared_ptr<FakePlatform::MonitorHub> hub_;
  std::function<void(const NetworkPath&)> handler_;
  uint64_t id_ = 0;
  bool cancelled_ = false;
};

}  // namespace

// ---- platform ----

FakePlatform::FakePlatform(Options o)
    : opts_(std::move(o)),
      clock_(std::make_shared<ManualClock>()),
      paths_(PlatformPaths::forStateRoot(opts_.stateRoot ? opts_.stateRoot : "/nonexistent/lumarin-fake")),
      hub_(std::make_shared<MonitorHub>()),
      protocol_(opts_.protocol) {
  Runtime::get().setClock(clock_);
  if (opts_.appGroupContainer) paths_.appGroupContainer = *opts_.appGroupContainer;
  mainQueue_ = newQueue("main");
  providerQueue_ = newQueue("platform.provider");
  platformQueue_ = newQueue("platform.events");
  flowQueue_ = newQueue("platform.packet-flow");
  flow_ = std::make_unique<FakePacketFlow>(flowQueue_);
  standard_ = SettingsStore::inMemory();
  if (opts_.appGroupSettingsAvailable) group_ = SettingsStore::inMemory();
  systemLog_ = std::make_shared<MemoryLineSink>(log::Level::Info);
}

FakePlatform::~FakePlatform() = default;

std::shared_ptr<ManualQueue> FakePlatform::newQueue(std::string label) {
  auto q = std::make_shared<ManualQueue>(std::move(label));
  std::lock_guard lk(mu_);
  queues_.push_back(q);
  return q;
}

bool FakePlatform::runUntilIdle(int maxRounds) {
  for (int round = 0; round < maxRounds; ++round) {
    drainLoop();  // timers that fell due join their queues
    std::vector<std::shared_ptr<ManualQueue>> live;
    {
      std::lock_guard lk(mu_);
      std::erase_if(queues_, [](const auto& w) { return w.expired(); });
      for (auto& w : queues_)
        if (auto q = w.lock()) live.push_back(q);
    }
    bool ran = false;
    for (auto& q : live) ran = q->runOne() || ran;
    if (!ran) {
      drainLoop();
      bool more = false;
      for (auto& q : live) more = more || q->pending() > 0;
      if (!more) return true;
    }
  }
  return false;
}

void FakePlatform::advance(Duration d, Duration step) {
  runUntilIdle();
  if (step <= Duration::zero()) step = d;
  while (d > Duration::zero()) {
    Duration s = std::min(step, d);
    clock_->advance(s);
    d -= s;
    runUntilIdle();
  }
}

void FakePlatform::setProtocolConfiguration(std::optional<TunnelProviderProtocol> p) {
  std::lock_guard lk(mu_);
  protocol_ = std::move(p);
}

std::optional<TunnelProviderProtocol> FakePlatform::protocolConfiguration() const {
  std::lock_guard lk(mu_);
  return protocol_;
}

void FakePlatform::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                            std::function<void(Error)> completion) {
  Error err;
  if (settings) {
    auto plan = planTunnelSettings(*settings);
    if (!plan) err = plan.error();
  }
  {
    std::lock_guard lk(mu_);
    if (!err && failNext_) {
      err = *failNext_;
      failNext_.reset();
    }
    if (err) {
      settingsErrors_.push_back(err);
    } else {
      applied_.push_back(std::move(settings));
    }
  }
  platformQueue_->async([completion = std::move(completion), err] {
    if (completion) completion(err);
  });
}

void FakePlatform::failNextSettingsApply(Error e) {
  std::lock_guard lk(mu_);
  failNext_ = std::move(e);
}

std::vector<std::optional<TunnelNetworkSettings>> FakePlatform::appliedSettings() const {
  std::lock_guard lk(mu_);
  return applied_;
}

std::optional<TunnelNetworkSettings> FakePlatform::currentSettings() const {
  std::lock_guard lk(mu_);
  if (applied_.empty()) return std::nullopt;
  return applied_.back();
}

std::vector<Error> FakePlatform::settingsErrors() const {
  std::lock_guard lk(mu_);
  return settingsErrors_;
}

std::optional<NetworkPath> FakePlatform::defaultPath() const {
  std::lock_guard lk(mu_);
  return defaultPath_;
}

void FakePlatform::setDefaultPath(std::optional<NetworkPath> p) {
  if (p && p->description.empty()) p->description = describePath(*p);
  std::optional<NetworkPath> old;
  std::vector<DefaultPathObserver> observers;
  {
    std::lock_guard lk(mu_);
    old = defaultPath_;
    defaultPath_ = p;
    for (auto& [t, o] : observers_) observers.push_back(o);
  }
  for (auto& o : observers) platformQueue_->async([o, old, p] { o(old, p); });
}

uint64_t FakePlatform::addDefaultPathObserver(DefaultPathObserver observer) {
  std::lock_guard lk(mu_);
  uint64_t t = nextToken_++;
  observers_[t] = std::move(observer);
  return t;
}

Error FakePlatform::removeDefaultPathObserver(uint64_t token) {
  std::lock_guard lk(mu_);
  if (observers_.erase(token) == 0) return errorf("no default-path observer %d", token);
  return {};
}

size_t FakePlatform::defaultPathObservers() const {
  std::lock_guard lk(mu_);
  return observers_.size();
}

bool FakePlatform::reasserting() const {
  std::lock_guard lk(mu_);
  return reasserting_;
}

void FakePlatform::setReasserting(bool on) {
  std::lock_guard lk(mu_);
  reasserting_ = on;
  reassertingHistory_.push_back(on);
}

std::vector<bool> FakePlatform::reassertingHistory() const {
  std::lock_guard lk(mu_);
  return reassertingHistory_;
}

void FakePlatform::cancelTunnel(Error error) {
  std::function<void(Error)> handler;
  {
    std::lock_guard lk(mu_);
    cancels_.push_back(error);
    handler = cancelHandler_;
  }
  if (handler) handler(error);
}

std::vector<Error> FakePlatform::cancels() const {
  std::lock_guard lk(mu_);
  return cancels_;
}

void FakePlatform::setCancelHandler(std::function<void(Error)> handler) {
  std::lock_guard lk(mu_);
  cancelHandler_ = std::move(handler);
}

void FakePlatform::setAppMessageHandler(AppMessageHandler handler) {
  std::lock_guard lk(mu_);
  messageHandler_ = std::move(handler);
}

std::optional<std::string> FakePlatform::sendAppMessage(std::string message) {
  AppMessageHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = messageHandler_;
  }
  if (!handler) return std::nullopt;
  auto reply = std::make_shared<std::optional<std::optional<std::string>>>();
  handler(std::move(message), [reply](std::optional<std::string> r) { *reply = std::move(r); });
  runUntilIdle();
  return reply->value_or(std::nullopt);
}

void FakePlatform::teardown() {
  flow_->close();
  std::lock_guard lk(mu_);
  ++teardowns_;
}

size_t FakePlatform::teardowns() const {
  std::lock_guard lk(mu_);
  return teardowns_;
}

std::unique_ptr<PathMonitor> FakePlatform::makePathMonitor() { return std::make_unique<FakePathMonitor>(hub_); }

void FakePlatform::setMonitorPath(NetworkPath p) {
  if (p.description.empty()) p.description = describePath(p);
  std::lock_guard lk(hub_->mu);
  hub_->path = std::move(p);
  for (auto& [id, e] : hub_->active) hub_->offer(e);
}

size_t FakePlatform::activeMonitors() const {
  std::lock_guard lk(hub_->mu);
  return hub_->active.size();
}

std::shared_ptr<DispatchQueue> FakePlatform::globalQueue(QoS qos) {
  {
    std::lock_guard lk(mu_);
    auto it = globals_.find(qos);
    if (it != globals_.end()) return it->second;
  }
  auto q = newQueue(globalQueueLabel(qos));
  std::lock_guard lk(mu_);
  return globals_.emplace(qos, q).first->second;
}

std::shared_ptr<DispatchQueue> FakePlatform::makeSerialQueue(std::string label) { return newQueue(std::move(label)); }

SettingsStore* FakePlatform::appGroupSettings() { return group_.get(); }

void FakePlatform::setInterfaceAddresses(Result<std::vector<InterfaceAddress>> r) {
  std::lock_guard lk(mu_);
  interfaceAddresses_ = std::move(r);
}

Result<std::vector<InterfaceAddress>> FakePlatform::interfaceAddresses() {
  std::lock_guard lk(mu_);
  return interfaceAddresses_;
}

void FakePlatform::setBootTime(WallTime t) {
  std::lock_guard lk(mu_);
  bootTime_ = t;
}

Result<WallTime> FakePlatform::bootTime() {
  std::lock_guard lk(mu_);
  return bootTime_;
}

}  // namespace lumarin::platform::fake
