#include "host/swift_bridge.h"

#include <nlohmann/json.hpp>
#include "base/log.h"

#include "host/last_error.h"
#include "host/lumarin_error.h"
#include "host/split_tunnel_state.h"
#include "lumarin/methods.h"
#include "platform/state_files.h"

namespace lumarin::host {

NewClientResult SwiftBridge::newClient(platform::TunnelPlatform& platform, const std::string& id,
                                       const std::string& transportConfig) {
  const auto& paths = platform.paths();
  ClientConfig config;
  if (Error e = paths.ensureDirectories()) {
    log::warn("Error finding Application Support directory: " + e.text());
  } else {
    config.dataDir = paths.applicationSupport;
  }
  // The engine's log directory stands in for the console user's home.
  if (!paths.engineLogDir.empty()) (void)InvokeMethod("SetSingboxLogDir", paths.engineLogDir);
  if (platform.appGroupContainer()) (void)InvokeMethod("SetReconnectPolicyPath", paths.reconnectPolicyFile());
  if (platform::SettingsStore* group = platform.appGroupSettings())
    if (auto policy = group->string("reconnectPolicy")) (void)InvokeMethod("SetReconnectPolicy", *policy);
  NewClientResult r = config.New(id, transportConfig);
  if (r.error) log::info("Failed to construct client: " + r.error->text() + ".");
  return r;
}

bool SwiftBridge::fkPersistSplitTunnel(platform::TunnelPlatform& platform, const std::string& objectJSON) {
  nlohmann::json value = nlohmann::json::parse(objectJSON, nullptr, false);
  return host::fkPersistSplitTunnel(platform.appGroupSettings(), value);
}

void SwiftBridge::stBeginSession(bool includeAllNetworks) { host::stBeginSession(includeAllNetworks); }
void SwiftBridge::stSessionConfigArrived() { host::stSessionConfigArrived(); }

void SwiftBridge::saveLastError(platform::TunnelPlatform& platform, const Error& err) {
  host::saveLastError(platform.standardSettings(), err);
}

Error SwiftBridge::newInternalLumarinError(const std::string& message) {
  return host::newInternalLumarinError(message);
}
Error SwiftBridge::newInvalidConfigLumarinError(const std::string& message) {
  return host::newInvalidConfigLumarinError(message);
}
Error SwiftBridge::newLumarinErrorFrom(const platerrors::PlatformErrorPtr& pe) { return host::newLumarinErrorFrom(pe); }
Error SwiftBridge::newLumarinErrorFrom(const Error& err) { return host::newLumarinErrorFrom(err); }

}  // namespace lumarin::host
