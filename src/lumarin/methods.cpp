#include "lumarin/methods.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/json.h"
#include "base/log.h"
#include "lumarin/client.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/reconnect/reconnect_policy.h"
#include "lumarin/config/reconnect/reconnect_state.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "lumarin/config/supervise/uplink_walk.h"

namespace lumarin {

using platerrors::makePlatformError;
using platerrors::NewPlatformError;
using platerrors::ToPlatformError;

namespace {

struct MethodRegistry {
  std::mutex mu;
  std::map<std::string, MethodFn> methods;
  std::vector<std::pair<std::string, FirstHopReader>> readers;
};
MethodRegistry& registry() {
  static MethodRegistry* r = new MethodRegistry();
  return *r;
}

InvokeMethodResult errorResult(const Error& e) { return {"", ToPlatformError(e)}; }

// The answer of a method whose subsystem this build does not have.
InvokeMethodResult notImplemented() {
  return {"", NewPlatformError(platerrors::InternalError, "unsupported operation")};
}

}  // namespace

void registerMethod(const std::string& name, MethodFn fn) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.methods[name] = std::move(fn);
}

void registerFirstHopReader(const std::string& name, FirstHopReader reader) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (auto& [n, fn] : r.readers)
    if (n == name) {
      fn = std::move(reader);
      return;
    }
  r.readers.emplace_back(name, std::move(reader));
}

std::vector<std::pair<std::string, FirstHopReader>> firstHopReaders() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.readers;
}

platerrors::PlatformErrorPtr eraseServiceStorage(const std::string& keyID) {
  if (Error e = validateKeyID(keyID)) return ToPlatformError(e);
  std::string base = GetBackendConfig().dataDir();
  if (base.empty()) {
    auto d = defaultDataDir();
    if (!d) return ToPlatformError(d.error());
    base = *d;
  }
  std::string dir = base + "/services" + (keyID.empty() ? "" : "/" + keyID);
  log::debug("Removing service storage", {{"dir", dir}});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return ToPlatformError(errorf("unlinkat %s: %w", dir, systemError(ec)));
  return nullptr;
}

InvokeMethodResult InvokeMethod(const std::string& method, const std::string& input) {
  try {
    if (method == MethodParseTunnelConfig) return parseTunnelConfig(input);
    if (method == MethodFetchResource) return fetchResource(input);
    if (method == "CancelFetchResource") {
      cancelFetchResource(input);
      return {};
    }
    if (method == MethodEraseServiceStorage) return {"", eraseServiceStorage(input)};
    if (method == MethodCloseVPN || method == MethodEstablishVPN || method == MethodSetVPNStateChangeListener) {
      MethodFn hook;
      {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        if (auto it = r.methods.find(method); it != r.methods.end()) hook = it->second;
      }
      // CloseVPN first tells the supervisor that the tunnel is going away.
      if (hook) hook(input);
      return errorResult(unsupportedError());
    }
    if (method == "GetReconnectState") return {reconnectStateForHost(), nullptr};
    if (method == "SetReconnectPolicy") {
      if (Error e = SetReconnectPolicy(input)) return errorResult(e);
      return {};
    }
    if (method == "SetSingboxLogDir") {
      setCoreLogDir(input);
      return {};
    }
    if (method == "UplinkEndpoints") return {config::UplinkEndpoints(input), nullptr};
    if (method == "SetReconnectPolicyPath") {
      SetReconnectPolicyPath(input);
      return {};
    }
    MethodFn fn;
    {
      auto& r = registry();
      std::lock_guard lk(r.mu);
      if (auto it = r.methods.find(method); it != r.methods.end()) fn = it->second;
    }
    if (fn) return fn(input);
    // An in-core transport registers the probe when it becomes live; until
    // then there is nothing to probe.
    if (method == "TunnelLivenessProbe") return {"-1", nullptr};
    static const char* kLater[] = {"GetSingboxLogs",    "NoteTunnelStop",       "GetTunnelExitInfo",
                                   "ResolveMirrorTXT",  "OnClientAbandoned",
                                   "ClearSingboxReuse", "GetLastRouteDecision", "GetLastSessionTraffic"};
    for (const char* name : kLater)
      if (method == name) return notImplemented();
    return {"", NewPlatformError(platerrors::InternalError, format("unsupported method %q", method))};
  } catch (const std::exception& e) {
    log::error("recovered panic in InvokeMethod", {{"method", method}, {"panic", e.what()}});
    return {"",
            NewPlatformError(platerrors::InternalError, format("panic in %s: %v\n%s", method, e.what(), faultTrace()))};
  }
}

}  // namespace lumarin
