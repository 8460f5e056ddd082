// The UAPI text protocol of the device.
//
// "set" is a list of key=value lines. Interface keys come first; a
// public_key line starts a peer, and the lines after it belong to that peer:
//
//   interface: private_key listen_port fwmark replace_peers
//              jc jmin jmax s1 s2 s3 s4 h1 h2 h3 h4 i1 i2 i3 i4 i5
//              header_protection_key content_padding_addition rekey_after_time
//              rekey_timeout reject_after_time keepalive_timeout
//              max_handshake_attempts random_trailers disable_cookies
//   peer:      public_key remove update_only preshared_key endpoint
//              persistent_keepalive_interval replace_allowed_ips allowed_ip
//              protocol_version
//
// applySet works on a copy of the current configuration: an unknown key, a
// malformed line or value, or a result that breaks the device's limits is an
// error and the current configuration stays as it was. Keys are hex (64
// digits), endpoints IP literals with a port, h1-h4 and the timers a number
// or a range "lo-hi", i1-i5 signature packets (signature.h).
//
// "get" prints the configuration and each peer's state in the same form, one
// key=value per line, in the order other WireGuard devices print them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engines/awg/config.h"

namespace lumarin::awg {

Result<DeviceConfig> applySet(const DeviceConfig& current, std::string_view text, int mtu);

struct PeerStatus {
  std::optional<Endpoint> endpoint;  // the one in use (it follows a roaming peer)
  std::optional<WallTime> lastHandshake;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
};

// listenPort is the port actually bound (the configured one may be 0).
std::string formatGet(const DeviceConfig& cfg, uint16_t listenPort, const std::vector<PeerStatus>& status);

// 64 lower-case hex digits to a key.
Result<Key> parseHexKey(std::string_view hex);
std::string hexKey(const Key& k);

}  // namespace lumarin::awg
