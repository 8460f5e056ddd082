// The texts the `awg` transport writes to its device: the UAPI "set"
// document of a checked configuration, the passthrough document of its
// `uapi` maps, and the reuse key that tells whether a running device already
// serves a configuration.
//
// The main document holds exactly the keys of the typed fields, in a fixed
// order (private key, junk, paddings, headers, signature packets, header
// protection, timers, the two switches, then each peer); no listen port, no
// firewall mark, no peer replacement. Passthrough keys that a typed field
// owns are never written: they are listed for a warning instead.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "lumarin/config/awg/awg_config.h"

namespace lumarin::config {

// The "set" document of c. endpointOverride, when not empty, replaces the
// first peer's endpoint (a name resolved to an IP literal). A key that is
// not a 32-byte key fails the whole text with that key's error.
Result<std::string> awgIPC(const AWGConfig& c, const std::string& endpointOverride = "");

struct AWGExtraUAPI {
  // Interface keys "k=v\n" (sorted), then for each peer with keys
  // "public_key=<hex>\nupdate_only=true\n" and its keys (sorted).
  std::string text;
  // The keys a typed field owns, sorted: "uapi.<key>" or
  // "peers[<n>].uapi.<key>".
  std::vector<std::string> ignored;
};
AWGExtraUAPI awgExtraUAPI(const AWGConfig& c);

// The number of keys a passthrough text sets: non-empty lines other than
// the public_key= and update_only= lines that address a peer.
int awgExtraUAPICount(const std::string& text);

// "awg", the UAPI text, the addresses joined by ",", the DNS servers joined
// by ",", the MTU in decimal and the passthrough text, joined by NUL.
std::string awgReuseKey(const AWGConfig& c, const std::string& uapi, const std::string& extra);

// The line that lists ignored passthrough keys, or empty when none.
std::string awgIgnoredUAPILine(const std::vector<std::string>& ignored);

}  // namespace lumarin::config
