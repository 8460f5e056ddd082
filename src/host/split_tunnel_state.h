// The split-tunnel settings the app hands over and this session's view of
// them.
//
// Persisting: the app's split-tunnel object (from the start options or the
// "splitTunnel" message) is written key by key to the app group's shared
// settings, where the settings computation and the app read it; a change
// signature over the parts that shape routes tells whether the routes must
// be applied again.
//
// Session: per process, whether this session's split configuration has
// arrived, and the last "[split-incore] mode=" line logged, so that the line
// is logged once per state and again after every session start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "platform/settings_store.h"

namespace lumarin::host {

inline constexpr const char* kSplitModeKey = "splitTunnel.mode";
inline constexpr const char* kSplitServerIpsKey = "splitTunnel.serverIps";
inline constexpr const char* kSplitUserIpsKey = "splitTunnel.userIps";
inline constexpr const char* kSplitCombineServerKey = "splitTunnel.combineServer";
inline constexpr const char* kSplitLastFetchKey = "splitTunnel.lastFetch";
inline constexpr const char* kSplitAppliedSigKey = "splitTunnel.appliedSig";
inline constexpr const char* kReconnectPolicyKey = "reconnectPolicy";

// "mode|server list|user list|+server": the lists joined by ",", "+server"
// only for mode "manual" with the combine flag.
std::string splitTunnelSignature(const std::string& mode, const std::vector<std::string>& serverIps,
                                 const std::vector<std::string>& userIps, bool combineServer);

// Stores the keys present in value and reports whether the signature
// changed (storing the new one). A value that is not an object, or no
// shared settings, changes nothing and reports false. A "mode" that is not
// text, or a "serverIps"/"userIps" that is not a list of texts, reads as
// absent: the rest of the object is still stored.
bool fkPersistSplitTunnel(platform::SettingsStore* group, const nlohmann::json& value);

// At every start: this session's split config is not known yet, the memo is
// cleared, and the session start line is logged.
void stBeginSession(bool includeAllNetworks);
// The session's split config arrived (start options or message).
void stSessionConfigArrived();
bool stSessionKnown();
// " (waiting for this session's split config)" until it arrived, then
// " (not armed this session)".
std::string stSessionSuffix();
// The state line of the settings computation:
// "[split-incore] mode=<mode>: 0 bypass entries in the core<suffix>".
std::string stSplitStateLine(const std::string& mode);
// Logs line at info level unless it equals the last one logged this
// session; returns whether it logged.
bool stLogSplitStateLine(const std::string& line);

}  // namespace lumarin::host
