// Server pre-resolution of a normalized xray document, before the core sees
// it: every outbound whose server is a domain (and that does not dial
// through another outbound of the document) gets the domain's address in
// place of the name, and the name is kept where its protocol still needs it
// (the TLS server name, the WebSocket, gRPC, httpupgrade or XHTTP host) when
// nothing is set there yet.
//
// A domain that does not resolve now keeps the address it had the last time
// it did (a process-wide memory); with none it is left for the core's own
// resolver. The core then never asks the device's resolver while the tunnel
// holds the default route.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/net.h"
#include "lumarin/config/xray/json_tree.h"

namespace lumarin::config {

// The addresses of a name (IP literals, preferred first); an empty list or an
// error when it does not resolve.
using XrayLookup = std::function<Task<Result<std::vector<std::string>>>(Context, std::string name)>;

// The system resolver through the blocking pool.
Task<Result<std::vector<std::string>>> xraySystemLookup(Context ctx, std::string name);

inline constexpr int kXrayResolveParallel = 8;

struct XrayResolveOutcome {
  int resolved = 0;    // domains replaced by a fresh answer
  int reused = 0;      // domains that kept their last-known address
  int unresolved = 0;  // domains left for the core's resolver
};

// Rewrites doc in place. Lookups run at most kXrayResolveParallel at once;
// each is bounded by ctx.
Task<XrayResolveOutcome> xrayResolveServers(Context ctx, Json& doc, XrayLookup lookup);

// The domains the pre-resolution would look up, in outbound order, without
// repeats.
std::vector<std::string> xrayServerDomains(const Json& doc);

// Puts the chosen address of each domain in place of its server name (the
// same outbounds xrayServerDomains names), keeping the name where the
// protocol needs it. Pure.
void xrayApplyResolved(Json& doc, const std::map<std::string, std::string>& chosen);

// Forgets every remembered address (tests).
void xrayForgetResolved();

}  // namespace lumarin::config
