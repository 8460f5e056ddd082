// What a checked AmneziaWG configuration amounts to: its generation and
// features for the route log, and the warnings for paddings that make a
// packet larger than a typical path MTU (such packets are IP-fragmented, and
// carriers, NATs and DPI boxes drop fragments first).
#pragma once

#include <string>
#include <vector>

#include "lumarin/config/awg/awg_config.h"

namespace lumarin::config {

struct AWGSummary {
  // "plain WireGuard", "1.5", "2.0", "3.0" or "3.1".
  std::string version;
  bool junk = false;        // jc above 0
  bool padding = false;     // any of s1-s4
  bool headers = false;     // any of h1-h4
  bool headerProt = false;  // a header-protection key
  bool trailers = false;    // random trailers on
  bool noCookies = false;   // cookies disabled
  int signatures = 0;       // non-blank signature packets
  int64_t mtu = 0;          // as configured

  // "junk, padding, custom headers, 2 signature pkts, ..." or
  // "no obfuscation".
  std::string features() const;

  bool operator==(const AWGSummary&) const = default;
};

AWGSummary awgSummarize(const AWGConfig& c);

// The path-MTU warning lines, one per handshake or transport message that
// its padding takes past 1500 bytes on the wire. A leg's configuration
// (logLeg set) names the leg in its prefix.
std::vector<std::string> awgPathMTUNotes(const AWGConfig& c);

}  // namespace lumarin::config
