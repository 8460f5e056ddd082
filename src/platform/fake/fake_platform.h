// The in-memory platform for unit tests of the host: nothing touches the
// machine. Time is a ManualClock installed in the runtime; every queue is a
// ManualQueue that runs only inside runUntilIdle()/advance() on the test's
// thread; and everything the host does to the platform is recorded.
//
//   FakePlatform fake;
//   fake.setDefaultPath(wifiPath());
//   runner.start(R"({"is-on-demand": 1})");
//   fake.runUntilIdle();
//   EXPECT_EQ(fake.appliedSettings().size(), 1u);
//   fake.advance(1500ms);   // delayed blocks due by then run, in time order
//
// Settings are checked with planTunnelSettings exactly as on Linux, so a
// host test sees the same refusals.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/fake/manual_queue.h"
#include "platform/tunnel_platform.h"

namespace lumarin::platform::fake {

class FakePacketFlow final : public PacketFlow {
 public:
  explicit FakePacketFlow(std::shared_ptr<ManualQueue> delivery) : delivery_(std::move(delivery)) {}

  void readPackets(ReadHandler handler) override;
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& families) override;
  uint64_t writeFailures() const override;

  // Packets "from the device": one batch for the oldest waiting read, or
  // kept for the next read.
  void injectPackets(std::vector<Packet> batch);
  struct Written {
    Packet packet;
    int family;
  };
  std::vector<Written> written() const;
  void setWritesFail(bool fail);
  size_t pendingReads() const;
  void close();
  bool closed() const;

 private:
  void deliver(ReadHandler h, std::vector<Packet> batch);

  std::shared_ptr<ManualQueue> delivery_;
  mutable std::mutex mu_;
  std::deque<ReadHandler> waiting_;
  std::deque<std::vector<Packet>> inbound_;
  std::vector<Written> written_;
  bool writesFail_ = false;
  uint64_t failures_ = 0;
  bool closed_ = false;
};

class FakePlatform final : public TunnelPlatform {
 public:
  struct Options {
    std::optional<TunnelProviderProtocol> protocol = TunnelProviderProtocol{};
    // The app group's container directory (tests pass a TempDir), or none.
    std::optional<std::string> appGroupContainer;
    bool appGroupSettingsAvailable = true;
    // Root of paths(); nothing under it is created. Without one the paths
    // point to a directory that does not exist.
    std::optional<std::string> stateRoot;
  };
  FakePlatform() : FakePlatform(Options{}) {}
  explicit FakePlatform(Options o);
  ~FakePlatform() override;

  // ---- driving ----
  // Runs queued blocks (and whatever they queue) until every queue is empty.
  // False when they never settle (a block that keeps queueing itself).
  bool runUntilIdle(int maxRounds = 100000);
  // Moves the clock forward by d in steps, running what falls due after each
  // step, so that blocks queued by delayed blocks keep their own delays.
  void advance(Duration d, Duration step = std::chrono::milliseconds(10));
  ManualClock& clock() { return *clock_; }

  void setProtocolConfiguration(std::optional<TunnelProviderProtocol> p);
  // Sets the default path and reports the change to every observer (even an
  // equal path: the host must tell such reports apart itself).
  void setDefaultPath(std::optional<NetworkPath> p);
  // The path the path monitors report; started monitors get it when it
  // differs from what they last got.
  void setMonitorPath(NetworkPath p);
  // The next settings apply fails with e (after the check, before recording).
  void failNextSettingsApply(Error e);
  void setInterfaceAddresses(Result<std::vector<InterfaceAddress>> r);
  void setBootTime(WallTime t);
  // An app message as the app would send it; runs the queues until the
  // reply (or none) is known. nullopt also when no handler is installed.
  std::optional<std::string> sendAppMessage(std::string message);

  // ---- what the host did ----
  // Every successful apply in order (nothing: a clear).
  std::vector<std::optional<TunnelNetworkSettings>> appliedSettings() const;
  std::optional<TunnelNetworkSettings> currentSettings() const;
  std::vector<Error> settingsErrors() const;
  std::vector<bool> reassertingHistory() const;
  std::vector<Error> cancels() const;
  size_t teardowns() const;
  size_t defaultPathObservers() const;
  size_t activeMonitors() const;
  FakePacketFlow& fakePacketFlow() { return *flow_; }
  MemoryLineSink& systemLog() { return *systemLog_; }

  // ---- TunnelPlatform ----
  std::optional<TunnelProviderProtocol> protocolConfiguration() const override;
  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                std::function<void(Error)> completion) override;
  PacketFlow& packetFlow() override { return *flow_; }
  std::optional<NetworkPath> defaultPath() const override;
  uint64_t addDefaultPathObserver(DefaultPathObserver observer) override;
  Error removeDefaultPathObserver(uint64_t token) override;
  bool reasserting() const override;
  void setReasserting(bool on) override;
  void cancelTunnel(Error error) override;
  std::shared_ptr<DispatchQueue> providerQueue() override { return providerQueue_; }
  void setCancelHandler(std::function<void(Error)> handler) override;
  void setAppMessageHandler(AppMessageHandler handler) override;
  void teardown() override;
  std::unique_ptr<PathMonitor> makePathMonitor() override;
  std::shared_ptr<DispatchQueue> mainQueue() override { return mainQueue_; }
  std::shared_ptr<DispatchQueue> globalQueue(QoS qos) override;
  std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) override;
  SettingsStore& standardSettings() override { return *standard_; }
  SettingsStore* appGroupSettings() override;
  std::optional<std::string> appGroupContainer() const override { return opts_.appGroupContainer; }
  const PlatformPaths& paths() const override { return paths_; }
  std::shared_ptr<FormattingSink> systemLogSink() override { return systemLog_; }
  Result<std::vector<InterfaceAddress>> interfaceAddresses() override;
  Result<WallTime> bootTime() override;

  struct MonitorHub;

 private:
  std::shared_ptr<ManualQueue> newQueue(std::string label);

  Options opts_;
  std::shared_ptr<ManualClock> clock_;
  PlatformPaths paths_;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<ManualQueue>> queues_;
  std::shared_ptr<ManualQueue> mainQueue_, providerQueue_, platformQueue_, flowQueue_;
  std::map<QoS, std::shared_ptr<ManualQueue>> globals_;
  std::unique_ptr<FakePacketFlow> flow_;
  std::unique_ptr<SettingsStore> standard_, group_;
  std::shared_ptr<MemoryLineSink> systemLog_;
  std::shared_ptr<MonitorHub> hub_;

  std::optional<TunnelProviderProtocol> protocol_;
  std::vector<std::optional<TunnelNetworkSettings>> applied_;
  std::vector<Error> settingsErrors_;
  std::optional<Error> failNext_;
  std::optional<NetworkPath> defaultPath_;
  std::map<uint64_t, DefaultPathObserver> observers_;
  uint64_t nextToken_ = 1;
  bool reasserting_ = false;
  std::vector<bool> reassertingHistory_;
  std::vector<Error> cancels_;
  size_t teardowns_ = 0;
  std::function<void(Error)> cancelHandler_;
  AppMessageHandler messageHandler_;
  Result<std::vector<InterfaceAddress>> interfaceAddresses_ = std::vector<InterfaceAddress>{};
  WallTime bootTime_{};
};

}  // namespace lumarin::platform::fake
