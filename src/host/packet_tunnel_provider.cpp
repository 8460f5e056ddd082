/*
 * Runs the packet-tunnel provider's lifecycle. A start reads the profile and start options, builds
 * a client through the replaceable Core, checks connectivity, applies network settings through
 * startRouting, and only then builds the core tunnel and starts the packet pump. A stop tells the
 * core, stops network-change listening, cancels redials, disconnects the tunnel, ends the pump and
 * cancels through the base class. Values touched from several queues (tunnel, state string,
 * address, hooks) sit behind mu_, while once-per-process facts live in ProviderProcessState under
 * its own mutex. NetworkHost and MessageHost are thin adapters that let the network-change and
 * app-message code drive the provider.
 */
#include "host/packet_tunnel_provider.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "host/app_messages.h"
#include "host/lumarin_error.h"
#include "host/path_log.h"
#include "host/redacting_formatter.h"
#include "host/swift_bridge.h"
#include "lumarin/methods.h"
#include "lumarin/tun2socks/tunnel_engine.h"

namespace lumarin::host {

using nlohmann::json;
using platform::TunnelNetworkSettings;

// Fetched from the runtime's service registry on each call, so resetting the runtime (as the
// logging test does between cases) is what gives a process fresh state.
ProviderProcessState& providerProcessState() { return Runtime::get().service<ProviderProcessState>(); }

// Read under the process-state mutex because startRouting's completion writes it from a platform
// queue; 0 means no settings were applied yet in this process.
double lastSettingsApplyTime() {
  auto& s = providerProcessState();
  std::lock_guard lk(s.mu);
  return s.lastSettingsApplyTime;
}

// Binds the three core calls to the real bridge, connectivity check and tunnel constructor; deps
// is moved into connectTunnel's capture, so every tunnel built through this Core gets the same
// collaborators.
PacketTunnelProvider::Core PacketTunnelProvider::Core::real(tun2socks::TunnelDeps deps) {
  Core c;
  c.newClient = [](platform::TunnelPlatform& p, const std::string& id, const std::string& text) {
    return SwiftBridge::newClient(p, id, text);
  };
  c.checkConnectivity = [](const ClientPtr& client) { return connectivity::CheckTCPAndUDPConnectivity(client); };
  c.connectTunnel = [deps = std::move(deps)](tun2socks::TunWriterPtr w, ClientPtr client, bool udp) {
    return tun2socks::ConnectLumarinTunnel(deps, std::move(w), std::move(client), udp);
  };
  return c;
}

// What the network-change machinery reads and drives on the provider.
class PacketTunnelProvider::NetworkHost final : public NetworkChangeHost {
 public:
  // Holds a plain reference; make hands this object out only through a shared_ptr that aliases the
  // provider, so whoever holds that pointer also holds the provider.
  explicit NetworkHost(PacketTunnelProvider& p) : p_(p) {}

  platform::TunnelPlatform& platform() override { return p_.platform(); }
  std::shared_ptr<platform::DispatchQueue> packetQueue() override { return p_.packetQueue(); }
  tun2socks::TunnelPtr tunnel() const override { return p_.tunnel(); }
  // The transport string stays empty until a start gets past the profile checks, so before that no
  // rebuild has a config to use.
  bool hasTransportConfig() const override { return !p_.transportConfig_.empty(); }
  bool isUdpSupported() const override { return p_.isUdpSupported(); }
  void setUdpSupported(bool on) override { p_.setUdpSupported(on); }
  bool fkRedialStopped() const override { return p_.fkRedialStopped(); }
  // Written straight to the atomic; the start's routing completion reads it to skip listening for
  // network changes, and the start completion reads it to report "stopped" instead of "running".
  void setFkRedialStopped() override { p_.fkRedialStopped_ = true; }
  // Qualified so it calls the free function instead of recursing into this override.
  double lastSettingsApplyTime() const override { return host::lastSettingsApplyTime(); }
  // Fetches fresh settings from the bridge and goes through startRouting, so the apply time and
  // the reasserting flag update exactly as on a start.
  void applyTunnelSettings(std::function<void(Error)> completion) override {
    p_.startRouting(SwiftBridge::getTunnelNetworkSettings(p_.platform()), std::move(completion));
  }
  // No settings means clearing; startRouting then marks the provider reasserting and leaves the
  // apply time as it was.
  void clearTunnelSettings(std::function<void(Error)> completion) override {
    p_.startRouting(std::nullopt, std::move(completion));
  }
  platerrors::PlatformErrorPtr startTun2Socks(bool udp) override { return p_.startTun2Socks(udp); }
  // The pump keeps one loop: a loop that survived the rebuild is not doubled.
  void processPackets() override { p_.processPackets(); }
  void cancelTunnelWithError(Error error) override { p_.cancelTunnelWithError(std::move(error)); }
  InvokeMethodResult invokeMethod(const std::string& method, const std::string& input) override {
    // Goes to the process-wide core method registry, not to anything of the provider.
    return InvokeMethod(method, input);
  }

 private:
  PacketTunnelProvider& p_;
};

// Built in steps because the pump and NetworkChange need weak or aliasing references to the
// provider, which exist only once a shared_ptr owns it; the constructor is private, so every
// provider comes from here.
std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::make(platform::TunnelPlatform& platform, Options o) {
  auto p = std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(platform, std::move(o)));
  // A batch the pump delivers after the provider is gone finds no tunnel.
  std::weak_ptr<PacketTunnelProvider> weak = p;
  // The lambda looks the tunnel up anew on each call, so it never keeps the provider alive and
  // returns whatever tunnel startTun2Socks last set.
  p->pump_ = std::make_shared<PacketPump>(platform.packetFlow(), p->packetQueue_, [weak]() -> tun2socks::TunnelPtr {
    auto self = weak.lock();
    return self ? self->tunnel() : nullptr;
  });
  p->networkHost_ = std::make_unique<NetworkHost>(*p);
  // Aliasing constructor: the pointer points at networkHost_ but shares the provider's control
  // block, so the adapter can never outlive the provider it refers to.
  p->networkChange_ = NetworkChange::make(std::shared_ptr<NetworkChangeHost>(p, p->networkHost_.get()));
  return p;
}

PacketTunnelProvider::PacketTunnelProvider(platform::TunnelPlatform& platform, Options o)
    : PacketTunnelProviderBase(platform), opts_(std::move(o)) {
  // Tests pass setUpLogging=false and install their own memory sink instead.
  if (opts_.setUpLogging) setUpLogging();
  packetQueue_ = platform.makeSerialQueue("org.lumarin.tunnel.packets");
  // The single writer is handed to every tunnel startTun2Socks builds, so all tunnels write back
  // through one packet flow and one failure counter.
  writer_ = std::make_shared<PacketFlowWriter>(platform.packetFlow());
}

PacketTunnelProvider::~PacketTunnelProvider() {
  // The tunnel may outlive the provider in the engine's hands; it must not
  // write into a flow the platform is about to close.
  if (pump_) pump_->end();
  // The pump is ended first so no read loop re-arms, then the writer is detached so a tunnel still
  // held by the engine cannot write into the flow.
  writer_->detach();
}

// ---- logging -----------------------------------------------------------------

namespace {

// Root's own directory that nobody else can write to.
bool acceptableLogDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Accepts only a directory owned by uid 0 with neither the group- nor the other-write bit (mask
  // 022); mode 0755 passes, 0775 and 0757 fail, as the logging test's cases check.
  return st.st_uid == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0;
}

bool ensureDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Creation errors are swallowed; the result only says whether a directory exists afterwards.
  return std::filesystem::is_directory(path, ec);
}

// Tries the client's own directory under a root-owned logs directory, then Logs in the app group
// container, then a folder under Application Support; the last two are returned even if they could
// not be created.
std::string chooseLogDirectory(platform::TunnelPlatform& platform) {
  const auto& paths = platform.paths();
  if (acceptableLogDirectory(paths.libraryLogs)) {
    std::string own = paths.clientLogDir();
    struct stat st {};
    // A failed mkdir is ignored: the check below decides, and a directory that exists with looser
    // ownership or mode is rejected too.
    if (::stat(own.c_str(), &st) != 0) (void)::mkdir(own.c_str(), 0755);
    if (acceptableLogDirectory(own)) return own;
  }
  if (auto container = platform.appGroupContainer()) {
    std::string dir = *container + "/Logs";
    ensureDirectory(dir);
    return dir;
  }
  std::string dir = paths.applicationSupport + "/ZelqaVPN-NELogs";
  ensureDirectory(dir);
  return dir;
}

}  // namespace

void PacketTunnelProvider::setUpLogging() {
  auto& ps = providerProcessState();
  std::lock_guard lk(ps.mu);
  // Runs once per process under the process-state mutex, so only the first provider gets logDir_
  // and fileLogger_ set; later providers keep them empty and null.
  if (!ps.loggingSetUp) {
    ps.loggingSetUp = true;
    logDir_ = chooseLogDirectory(platform());
    std::vector<std::shared_ptr<log::Sink>> sinks;
    if (auto console = platform().systemLogSink()) sinks.push_back(console);
    // If the file sink cannot open, the sinks installed below hold only the system log.
    auto file = platform::RotatingFileSink::open({.directory = logDir_});
    if (file) {
      fileLogger_ = *file;
      sinks.push_back(fileLogger_);
    } else {
      // Logging must never stop the tunnel: the system log still works.
      std::fprintf(stderr, "cannot open the log directory %s: %s\n", logDir_.c_str(), file.error().text().c_str());
    }
    log::setSinks(std::move(sinks));
  }
  if (!ps.formattersWrapped) {
    ps.formattersWrapped = true;
    // Redaction has its own once-per-process flag, independent of sink installation, and wraps
    // only sinks this provider can reach.
    if (auto console = platform().systemLogSink()) installRedaction(*console);
    if (fileLogger_) installRedaction(*fileLogger_);
  }
}

// ---- start -------------------------------------------------------------------

namespace {

std::string describe(const std::optional<platform::NetworkPath>& p) { return p ? p->description : "(null)"; }

// The platform's integer reading of a start-option value.
std::optional<long> integerValue(const json& v) {
  // Loose integer reading: true gives 1, 2.9 gives 2 by truncation, "  12abc" gives 12, "+7" gives
  // 7, "abc" or all blanks give 0; arrays, objects and null give nullopt, which callers turn into
  // a default.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long>();
  if (v.is_number_float()) return static_cast<long>(v.get<double>());
  if (v.is_string()) {
    // Leading blanks and digits count; anything else reads as 0.
    const std::string& t = v.get_ref<const std::string&>();
    size_t i = t.find_first_not_of(" \t\n");
    if (i == std::string::npos) return 0;
    if (t[i] == '+') ++i;
    long n = 0;
    // from_chars stops at the first non-digit and succeeds with what it read, which is why
    // trailing text is accepted.
    auto [end, ec] = std::from_chars(t.data() + i, t.data() + t.size(), n);
    (void)end;
    return ec == std::errc() ? n : 0;
  }
  return std::nullopt;
}

}  // namespace

void PacketTunnelProvider::startTunnelWithOptions(std::optional<std::string> optionsText,
                                                  std::function<void(Error)> platformCompletion) {
  log::info("Starting tunnel");
  {
    auto& ps = providerProcessState();
    std::lock_guard lk(ps.mu);
    // Reset per start so "Routing started" is logged once for this start.
    ps.routingStartedLogged = false;
  }
  // Cleared for this start; setFkRedialStopped raises it, and both the routing completion and the
  // start completion read it afterwards.
  fkRedialStopped_ = false;
  {
    std::lock_guard lk(mu_);
    state_ = "starting";
  }

  auto protocol = protocolConfiguration();
  bool includeAll = protocol && protocol->includeAllNetworks;
  bool excludeLocal = protocol && protocol->excludeLocalNetworks;
  log::info(
      format("[killswitch] includeAllNetworks=%d excludeLocalNetworks=%d", includeAll ? 1 : 0, excludeLocal ? 1 : 0));
  // The split-tunnel session begins with the kill-switch flag before any split config is known.
  SwiftBridge::stBeginSession(includeAll);

  json options = json::object();
  if (optionsText) {
    // Parsing with exceptions off yields a discarded value on bad text, so malformed or non-object
    // options leave the empty object.
    json parsed = json::parse(*optionsText, nullptr, false);
    if (parsed.is_object()) options = std::move(parsed);
  }
  auto split = options.find("zelqaSplitTunnel");
  // The split config is a JSON string nested inside the options; a string whose contents are not
  // an object, such as "[1]", logs neither split line.
  if (split != options.end() && split->is_string()) {
    json obj = json::parse(split->get<std::string>(), nullptr, false);
    if (obj.is_object()) {
      // A field of the wrong type reads as absent; the rest is this
      // session's config.
      bool changed = SwiftBridge::fkPersistSplitTunnel(platform(), obj.dump());
      // Marks the session's config as arrived, so it does not wait for the app's message.
      SwiftBridge::stSessionConfigArrived();
      log::info(format("[split-incore] this session's split config came with the start (%s)",
                       changed ? "changed" : "unchanged"));
    }
  } else {
    log::info("[split-incore] start without a split config: the core's set waits for the app's message");
  }

  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  // Holds the provider weakly; the platform completion still runs if the provider is gone, only
  // the bookkeeping is skipped.
  auto completion = [weak, platformCompletion](Error err) {
    auto self = weak.lock();
    if (self) {
      // On any failure the core is told the client is abandoned before the error is stored; an
      // empty error clears the stored one.
      if (err) (void)InvokeMethod("OnClientAbandoned", "");
      SwiftBridge::saveLastError(self->platform(), err);
      std::lock_guard lk(self->mu_);
      self->state_ = err ? "stopped" : (self->fkRedialStopped_ ? "stopped" : "running");
    }
    if (platformCompletion) platformCompletion(err);
  };

  if (!protocol) {
    log::error("Failed to retrieve NETunnelProviderProtocol.");
    completion(SwiftBridge::newInvalidConfigLumarinError("no config specified"));
    return;
  }
  // A profile that is not a JSON object reads as empty, so "not json" fails on the missing id
  // rather than on parsing.
  json provider = json::parse(protocol->providerConfiguration, nullptr, false);
  if (!provider.is_object()) provider = json::object();
  auto id = provider.find("id");
  if (id == provider.end() || !id->is_string()) {
    log::error("Failed to retrieve the tunnel id.");
    completion(SwiftBridge::newInternalLumarinError("no tunnal ID specified"));
    return;
  }
  auto transport = provider.find("transport");
  if (transport == provider.end() || !transport->is_string()) {
    log::error("Failed to retrieve the transport configuration.");
    completion(SwiftBridge::newInvalidConfigLumarinError("config is not a String"));
    return;
  }
  tunnelId_ = id->get<std::string>();
  transportConfig_ = transport->get<std::string>();

  bool onDemand = false;
  // Only a value reading as exactly 1 counts: 1, "1", true and 1.9 do; 2, 0 or an absent key do
  // not.
  if (auto it = options.find("is-on-demand"); it != options.end()) onDemand = integerValue(*it).value_or(0) == 1;

  platerrors::PlatformErrorPtr udpError;
  if (!onDemand) {
    // This client serves only the check; startTun2Socks builds a fresh one, so a normal start
    // builds two clients.
    NewClientResult built = opts_.core.newClient(platform(), tunnelId_, transportConfig_);
    if (built.error) {
      completion(SwiftBridge::newLumarinErrorFrom(built.error));
      return;
    }
    log::info("[connect] default path before the connectivity check: " + describe(defaultPath()));
    auto check = opts_.core.checkConnectivity(built.client);
    // A TCP failure fails the start before any settings are applied; a UDP failure is only
    // remembered and turns UDP off below.
    if (check.tcpError) {
      log::info("[connect] connectivity check failed (" + check.tcpError->code +
                "); default path now: " + describe(defaultPath()));
      completion(SwiftBridge::newLumarinErrorFrom(check.tcpError));
      return;
    }
    udpError = check.udpError;
  }

  auto settings = SwiftBridge::getTunnelNetworkSettings(platform());
  // The address is copied before settings is moved into startRouting.
  std::string address = settings.ipv4Settings->addresses.front();
  startRouting(std::move(settings), [weak, completion, onDemand, udpError, address](Error err) {
    auto self = weak.lock();
    if (!self) return completion(Error::make("the provider is gone"));
    if (err) return completion(SwiftBridge::newLumarinErrorFrom(err));
    {
      std::lock_guard lk(self->mu_);
      self->tunnelAddress_ = address;
    }
    // An on-demand start skips the check and keeps the provider's previous flag, which is false on
    // a fresh provider.
    if (!onDemand) self->isUdpSupported_ = !udpError;
    if (auto pe = self->startTun2Socks(self->isUdpSupported_)) return completion(SwiftBridge::newLumarinErrorFrom(pe));
    // Checked after the tunnel is built: a stop during the settings apply still lets the start
    // finish but keeps the path observer off.
    if (self->fkRedialStopped_) {
      log::info("[redial] the tunnel was stopped while it was starting - no network-change redial for it");
    } else {
      self->networkChange_->listenForNetworkChanges();
    }
    completion(Error{});
  });
}

void PacketTunnelProvider::startRouting(std::optional<TunnelNetworkSettings> settings,
                                        std::function<void(Error)> completion) {
  bool clearing = !settings.has_value();
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  // On failure the error is logged and passed on; the reasserting flag and apply time stay
  // untouched.
  setTunnelNetworkSettings(std::move(settings), [weak, clearing, completion](Error err) {
    auto self = weak.lock();
    if (err) {
      log::error("Failed to start routing: " + localizedDescription(err));
      if (completion) completion(err);
      return;
    }
    {
      auto& ps = providerProcessState();
      std::lock_guard lk(ps.mu);
      if (!clearing && !ps.routingStartedLogged) {
        ps.routingStartedLogged = true;
        log::info("Routing started");
      }
      // Only applies update the time; a clear followed by an apply 5 s later moves it forward by
      // exactly 5 s.
      if (!clearing)
        ps.lastSettingsApplyTime =
            std::chrono::duration<double>(Runtime::get().clock().wallNow().time_since_epoch()).count();
    }
    // Reasserting is true while settings are cleared and false after an apply; skipped if the
    // provider is gone, though the completion still runs.
    if (self) self->setReasserting(clearing);
    if (completion) completion(Error{});
  });
}

platerrors::PlatformErrorPtr PacketTunnelProvider::startTun2Socks(bool udp) {
  bool startLoop = true;
  // A connected old tunnel means a read loop is already feeding it; it is disconnected and that
  // loop picks up the new tunnel through the pump's lookup. With no tunnel or a disconnected one,
  // a loop is requested instead.
  if (auto old = tunnel(); old && old->IsConnected()) {
    old->Disconnect();
    startLoop = false;
  }
  NewClientResult built = opts_.core.newClient(platform(), tunnelId_, transportConfig_);
  // On this early return the old tunnel, already disconnected, stays in tunnel_.
  if (built.error) return built.error;
  auto r = opts_.core.connectTunnel(writer_, built.client, udp);
  if (r.error) {
    log::error("Failed to start tun2socks: " + r.error->text());
    return r.error;
  }
  setTunnel(r.tunnel);
  if (startLoop) {
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The loop is started on the packet queue; the pump itself keeps a second request from
    // doubling a running loop.
    packetQueue_->async([weak] {
      if (auto self = weak.lock()) self->processPackets();
    });
  }
  return nullptr;
}

void PacketTunnelProvider::processPackets() { pump_->processPackets(); }

tun2socks::TunnelPtr PacketTunnelProvider::tunnel() const {
  std::lock_guard lk(mu_);
  return tunnel_;
}

void PacketTunnelProvider::setTunnel(tun2socks::TunnelPtr t) {
  std::lock_guard lk(mu_);
  tunnel_ = std::move(t);
}

// ---- stop and cancel -----------------------------------------------------------

void PacketTunnelProvider::setCancelHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  cancelHook_ = std::move(hook);
}

void PacketTunnelProvider::stopTunnelWithReason(platform::StopReason reason, std::function<void()> completion) {
  long r = static_cast<long>(reason);
  log::info(format("Stopping tunnel, reason: %d", r));
  (void)InvokeMethod("NoteTunnelStop", format("ne:%d", r));
  networkChange_->stopListeningForNetworkChanges();
  // Every pending redial step of this process gives way from here on.
  networkChange_->fkRedialCancel();
  {
    std::lock_guard lk(mu_);
    state_ = "stopping";
  }
  if (auto t = tunnel()) t->Disconnect();
  // The read loop must not outlive the tunnel in a process that stays.
  pump_->end();
  // Cancelling with an empty error also clears the stored last disconnect error.
  cancelTunnelWithError(Error{});
  {
    std::lock_guard lk(mu_);
    state_ = "stopped";
  }
  if (completion) completion();
}

void PacketTunnelProvider::cancelTunnelWithError(Error error) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    // The hook is copied under the lock and called outside it, so it may call provider methods
    // that take mu_.
    hook = cancelHook_;
  }
  if (hook) hook();
  ZelqaNePathLog::shared()->end();
  // Saved before the base cancel, so the stored error is in place by the time the platform ends
  // the run.
  SwiftBridge::saveLastError(platform(), error);
  PacketTunnelProviderBase::cancelTunnelWithError(std::move(error));
}

// ---- status ------------------------------------------------------------------

ProviderStatus PacketTunnelProvider::status() const {
  ProviderStatus s;
  {
    std::lock_guard lk(mu_);
    s.state = state_;
    s.tunnelAddress = tunnelAddress_;
  }
  // Reasserting is only shown over "running"; other states pass through unchanged.
  if (s.state == "running" && reasserting()) s.state = "reasserting";
  s.udpSupported = isUdpSupported_;
  // Traffic and UDP drop counters come from engine-wide state, not from tunnel_.
  auto engine = tun2socks::engineState();
  s.bytesUp = engine->traffic.up();
  s.bytesDown = engine->traffic.down();
  s.tunWriteFailures = writer_->writeFailures();
  s.udpDropped = tun2socks::udpDrops().total();
  return s;
}

}  // namespace lumarin::host

namespace lumarin::host {

namespace {

// The provider as the app-message handling sees it.
class MessageHost final : public AppMessageHost {
 public:
  // Lives only for one handleAppMessage call and holds the provider by reference.
  explicit MessageHost(PacketTunnelProvider& p) : p_(p) {}
  platform::TunnelPlatform& platform() override { return p_.platform(); }
  void reapplyTunnelSettings(std::function<void(Error)> completion) override {
    p_.startRouting(SwiftBridge::getTunnelNetworkSettings(p_.platform()), std::move(completion));
  }
  void stopTunnel() override { p_.requestStop(); }
  TunnelStatus tunnelStatus() override {
    ProviderStatus s = p_.status();
    // tunWriteFailures has no place in TunnelStatus and is dropped.
    return TunnelStatus{s.state, s.tunnelAddress, s.udpSupported, s.bytesUp, s.bytesDown, s.udpDropped};
  }

 private:
  PacketTunnelProvider& p_;
};

}  // namespace

void PacketTunnelProvider::handleAppMessage(std::string message, platform::AppMessageReply completion) {
  MessageHost host(*this);
  handleProviderAppMessage(std::move(message), host, completion);
}

void PacketTunnelProvider::setStopRequestHandler(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  stopRequest_ = std::move(handler);
}

void PacketTunnelProvider::requestStop() {
  std::function<void()> handler;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and called outside it; without a handler the full stop runs at once
    // with no completion.
    handler = stopRequest_;
  }
  if (handler) return handler();
  stopTunnelWithReason(platform::StopReason::userInitiated, nullptr);
}

}  // namespace lumarin::host
