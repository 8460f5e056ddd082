// The reconnect policy: how the app lets the core repair a connection, and
// the identity and account details the core sends when it asks the control
// plane for a fresh configuration. One process-wide record, replaced whole by
// SetReconnectPolicy (directly, or from the policy file the supervisor
// re-reads every cycle); readers take a read lock.
//
// `uuid` (the account token) and `proof` are secrets: they are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace lumarin {

// What the core reports about the client to the control plane.
struct ReconnectIdentity {
  std::string productCode;
  std::string location;
  std::string userAgent;
  std::string appVersion;
  std::string platform;
  std::string osVersion;
  std::string deviceUUID;
  // Copied to the refetch query keys of the same names.
  std::string ver, cid, rev, it, bc, env, chk, sys;
};

struct ReconnectPolicy {
  bool enabled = false;  // in-core repair allowed; off means probe only
  bool noStats = false;
  int64_t probeIntervalSec = 0;
  std::string notifyHost;
  std::vector<std::string> notifyHosts;  // at most 8, each trimmed, non-empty, under 256 bytes
  std::string uuid;                      // secret
  ReconnectIdentity identity;
  std::string proof;  // secret
  std::string proofError;
  // Signals: empty unless well formed.
  std::string clientSn;  // 16 lower-case hex digits
  std::string clientUp;  // power of two in 0..1024, canonical decimal
  std::string clientLd;  // 0..64, canonical decimal
  bool mirrorLocked = false;
  bool coreFallback = false;
  bool bulkProbe = false;
  std::string sessionID;  // a version-4 UUID or empty
  std::string legSelect;  // "glue", "xray" or empty
  std::string legProbe;   // "lazy", "rank" or empty
  // The leg features are on unless switched off explicitly.
  bool awgLegOff = false;
  bool hy2LegOff = false;
  bool legStallOff = false;
  bool legUdpFullOff = false;
  bool legToleranceSet = false;
  int legToleranceMs = 0;
};

struct ParsedReconnectPolicy {
  ReconnectPolicy policy;
  // A legTolerance value that was neither a tolerance nor "-1" (quotes
  // removed), to be reported; nullopt when there is none.
  std::optional<std::string> rejectedLegTolerance;
};

// Parses a policy document. JSON syntax errors carry Go's texts; a known key
// holding the wrong kind of value fails as Go's decoder does: "json: cannot
// unmarshal string into Go struct field .probeIntervalSec of type int".
// Unknown keys are ignored; null leaves a field at its default.
Result<ParsedReconnectPolicy> parseReconnectPolicy(std::string_view text);

// Replaces the process's policy, or returns the parse error and keeps the
// previous one. A rejected legTolerance value is reported to the route log
// once per distinct value.
Error SetReconnectPolicy(std::string_view text);

// The current policy (a shared snapshot; the record is never changed in place).
std::shared_ptr<const ReconnectPolicy> reconnectPolicySnapshot();

bool reconnectEnabled();
bool reconnectNoStats();
// The liveness probe interval: the policy's seconds when above 9, else 30 s.
Duration reconnectProbeInterval();
std::string reconnectNotifyHost();
std::vector<std::string> reconnectNotifyHosts();
std::string reconnectUUID();
ReconnectIdentity reconnectIdentity();
std::string reconnectProof();
std::string reconnectProofError();
std::string reconnectClientSn();
std::string reconnectClientUp();
std::string reconnectClientLd();
bool reconnectMirrorLocked();
bool reconnectCoreFallback();
bool reconnectBulkProbe();
bool reconnectAwgLegOff();
bool reconnectHy2LegOff();
bool reconnectLegStallOff();
bool reconnectLegUdpFullOff();
std::string reconnectLegSelect();
std::string reconnectLegProbe();
// The leg tolerance in milliseconds, when the policy sets one.
std::optional<int> reconnectLegTolerance();
std::string reconnectSessionID();

// The policy file the host keeps up to date (stored atomically).
void SetReconnectPolicyPath(std::string_view path);
std::string reconnectPolicyPath();
// Applies the policy file's content when the file is readable and not empty;
// errors are ignored (the previous policy stays). Called every supervisor cycle.
void applyReconnectPolicyFile();

// The text without surrounding white space when it is a version-4 UUID
// (8-4-4-4-12 hex digits in either case, the third group starting with 4 and
// the fourth with 8, 9, a or b); otherwise empty.
std::string ConfigSessionIDOf(std::string_view text);

}  // namespace lumarin
