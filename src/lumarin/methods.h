// InvokeMethod: the named methods the host calls with a text and gets a
// text or a platform error back.
#pragma once

#include <functional>
#include <string>

#include "base/net.h"
#include "base/url.h"
#include "configyaml/config_node.h"
#include "platerrors/platform_error.h"

namespace lumarin {

inline constexpr const char* MethodParseTunnelConfig = "ParseTunnelConfig";
inline constexpr const char* MethodFetchResource = "FetchResource";
inline constexpr const char* MethodEraseServiceStorage = "EraseServiceStorage";
inline constexpr const char* MethodCloseVPN = "CloseVPN";
inline constexpr const char* MethodEstablishVPN = "EstablishVPN";
inline constexpr const char* MethodSetVPNStateChangeListener = "SetVPNStateChangeListener";

struct InvokeMethodResult {
  std::string value;
  platerrors::PlatformErrorPtr error;
};

// Never throws: a fault inside a method is caught and reported.
InvokeMethodResult InvokeMethod(const std::string& method, const std::string& input);

// Registers a method implemented by a later subsystem (replaces the
// "unsupported operation" answer for that name).
using MethodFn = std::function<InvokeMethodResult(const std::string& input)>;
void registerMethod(const std::string& name, MethodFn fn);

// A first-hop reader of a core configuration (singbox, xray, awg): given the
// transport map, whether it recognised it, the first hop, and the required
// route tags. Readers are tried in registration order.
struct FirstHopReading {
  bool recognised = false;
  std::string firstHop;
  std::vector<std::string> required;
  Error err;
};
using FirstHopReader = std::function<FirstHopReading(const configyaml::ConfigNode& transport)>;
void registerFirstHopReader(const std::string& name, FirstHopReader reader);
std::vector<std::pair<std::string, FirstHopReader>> firstHopReaders();

// The methods of this unit, also callable directly.
InvokeMethodResult parseTunnelConfig(const std::string& input);
InvokeMethodResult fetchResource(const std::string& input);
void cancelFetchResource(const std::string& requestID);
platerrors::PlatformErrorPtr eraseServiceStorage(const std::string& keyID);

// The redirect policy of FetchResource: the configuration URL may carry an
// access token, so a redirect may not leave the first request's host.
Error fetchRedirectPolicy(const Url& target, const std::vector<Url>& via);

}  // namespace lumarin
