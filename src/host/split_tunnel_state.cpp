#include "host/split_tunnel_state.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"

namespace lumarin::host {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ",";
    out += items[i];
  }
  return out;
}

// A list key of the object: nothing when absent or when it is not a list of
// texts (a field of the wrong type reads as absent, as the app's own decoder
// reads it).
std::optional<std::vector<std::string>> listOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The boolean reading of a JSON value: booleans and numbers (non-zero is true).
std::optional<bool> booleanReading(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  return std::nullopt;
}

// Process-wide: one session at a time, reset for every start.
struct SplitSession {
  std::mutex mu;
  bool known = false;
  std::mutex memoMu;
  std::string last;
};

SplitSession& session() { return Runtime::get().service<SplitSession>(); }

}  // namespace

std::string splitTunnelSignature(const std::string& mode, const std::vector<std::string>& serverIps,
                                 const std::vector<std::string>& userIps, bool combineServer) {
  return format("%s|%s|%s|%s", mode, join(serverIps), join(userIps),
                combineServer && mode == "manual" ? "+server" : "");
}

bool fkPersistSplitTunnel(platform::SettingsStore* group, const nlohmann::json& value) {
  if (!value.is_object() || !group) return false;
  std::optional<std::string> mode;
  if (auto it = value.find("mode"); it != value.end() && it->is_string()) mode = it->get<std::string>();
  const std::optional<std::vector<std::string>> serverIps = listOf(value, "serverIps");
  const std::optional<std::vector<std::string>> userIps = listOf(value, "userIps");
  std::optional<bool> given;
  auto combineIt = value.find("combineServer");
  if (combineIt != value.end()) given = booleanReading(*combineIt);
  const bool combine = given ? *given : group->boolean(kSplitCombineServerKey).value_or(false);

  const std::string sig = splitTunnelSignature(mode.value_or("off"), serverIps.value_or(std::vector<std::string>{}),
                                               userIps.value_or(std::vector<std::string>{}), combine);

  // The store keeps what it could not write out; the first failure is
  // reported once.
  Error writeErr;
  auto keep = [&](Error e) {
    if (e && !writeErr) writeErr = e;
  };
  if (mode) keep(group->setString(kSplitModeKey, *mode));
  if (serverIps) keep(group->setStringArray(kSplitServerIpsKey, *serverIps));
  if (userIps) keep(group->setStringArray(kSplitUserIpsKey, *userIps));
  if (combineIt != value.end()) keep(group->setBool(kSplitCombineServerKey, combine));
  if (auto it = value.find("lastFetch"); it != value.end()) keep(group->setJSONValue(kSplitLastFetchKey, it->dump()));

  bool changed = sig != group->string(kSplitAppliedSigKey).value_or("");
  if (changed) keep(group->setString(kSplitAppliedSigKey, sig));
  if (writeErr) log::warn("failed to persist the split-tunnel settings: " + writeErr.text());
  return changed;
}

void stBeginSession(bool includeAllNetworks) {
  auto& s = session();
  {
    std::lock_guard lk(s.mu);
    s.known = false;
  }
  {
    std::lock_guard lk(s.memoMu);
    s.last.clear();
  }
  log::info(std::string("[split-incore] session start: includeAllNetworks=") + (includeAllNetworks ? "1" : "0") +
            " inCoreBuild=0" + stSessionSuffix());
}

void stSessionConfigArrived() {
  auto& s = session();
  std::lock_guard lk(s.mu);
  s.known = true;
}

bool stSessionKnown() {
  auto& s = session();
  std::lock_guard lk(s.mu);
  return s.known;
}

std::string stSessionSuffix() {
  return stSessionKnown() ? " (not armed this session)" : " (waiting for this session's split config)";
}

std::string stSplitStateLine(const std::string& mode) {
  return "[split-incore] mode=" + mode + ": 0 bypass entries in the core" + stSessionSuffix();
}

bool stLogSplitStateLine(const std::string& line) {
  auto& s = session();
  {
    std::lock_guard lk(s.memoMu);
    if (s.last == line) return false;
    s.last = line;
  }
  log::info(line);
  return true;
}

}  // namespace lumarin::host
