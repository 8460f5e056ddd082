// The app's messages to the running provider: one message of bytes in, at
// most one reply out, and the completion called exactly once per message.
//
//   {"splitTunnel": {...}}       persist the split-tunnel object, mark this
//                                session's config known, apply the settings
//                                again when the signature changed; no reply
//   {"reconnectPolicy": text|{...}}
//                                write "reconnectPolicy.json" in the app
//                                group's container when it differs; no reply
//   fetchLastDisconnectDetailedJsonError
//                                reply: the stored last-error record, or none
//   reapplyTunnelSettings        apply the settings again; no reply
//
// Two more plain-text requests serve the command-line app on this platform
// (the original app used the system's own VPN controls for them):
//
//   stopTunnel                   the provider stops the tunnel as a user stop
//                                would; reply "ok" once the stop is under way
//   tunnelStatus                 reply: one JSON object, keys in this order:
//                                {"state": "running", "tunnelAddress": "10.111.222.0",
//                                 "udp": true, "bytesUp": 123, "bytesDown": 456}
//
// Anything else is logged as an invalid call and gets no reply. Text
// requests match exactly (no trimming, no case folding). JSON that does not
// decode to an object with one of the two keys, or whose values have the
// wrong shape, is handled as text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tunnel_platform.h"

namespace lumarin::host {

inline constexpr const char* kFetchLastErrorMessage = "fetchLastDisconnectDetailedJsonError";
inline constexpr const char* kReapplyTunnelSettingsMessage = "reapplyTunnelSettings";
inline constexpr const char* kStopTunnelMessage = "stopTunnel";
inline constexpr const char* kTunnelStatusMessage = "tunnelStatus";
inline constexpr const char* kStopTunnelReply = "ok";
inline constexpr const char* kReconnectPolicyFileName = "reconnectPolicy.json";

struct TunnelStatus {
  // "starting", "running", "reasserting", "stopping" or "stopped".
  std::string state;
  // The tunnel's IPv4 address as last applied; empty before any.
  std::string tunnelAddress;
  bool udp = false;
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  // UDP datagrams from the device the relayed path dropped (a full per-flow
  // queue or a refused send) in this process.
  uint64_t udpDropped = 0;
  bool operator==(const TunnelStatus&) const = default;
};

std::string encodeTunnelStatus(const TunnelStatus& s);
// Reads a status reply: a JSON object with every key above of its type
// ("udpDropped" may be missing: 0).
Result<TunnelStatus> decodeTunnelStatus(std::string_view bytes);

// What the provider supplies to the message handling.
class AppMessageHost {
 public:
  virtual ~AppMessageHost() = default;
  // Shared settings, container and standard settings come from here.
  virtual platform::TunnelPlatform& platform() = 0;
  // Computes fresh tunnel settings and applies them with the provider's
  // startRouting; completion gets the apply's error or none, on any queue.
  virtual void reapplyTunnelSettings(std::function<void(Error)> completion) = 0;
  // "stopTunnel": begin stopping the tunnel as a user stop would.
  virtual void stopTunnel() = 0;
  // "tunnelStatus".
  virtual TunnelStatus tunnelStatus() = 0;
};

// Handles one message; completion runs exactly once, before this returns.
void handleProviderAppMessage(std::string message, AppMessageHost& host, const platform::AppMessageReply& completion);

enum class PolicyHandOver { written, unchanged, noContainer };
// Writes bytes to "reconnectPolicy.json" in container (atomically, mode
// 0600: the policy carries an account token) unless the file already holds
// exactly these bytes.
Result<PolicyHandOver> handOverReconnectPolicy(const std::optional<std::string>& container, std::string_view bytes);

}  // namespace lumarin::host
