// The device's configuration as UAPI "set" builds it: the interface (key,
// port, mark, obfuscation, timers) and its peers. A set works on a copy and
// the device adopts the copy only when every line was accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engines/awg/crypto.h"
#include "engines/awg/ip.h"
#include "engines/awg/obfuscation.h"
#include "engines/awg/timers.h"

namespace lumarin::awg {

struct PeerConfig {
  Key publicKey{};
  Key presharedKey{};
  std::optional<Endpoint> endpoint;
  std::vector<Prefix> allowedIps;
  uint16_t persistentKeepalive = 0;  // seconds; 0 = off
};

struct DeviceConfig {
  std::optional<Key> privateKey;
  uint16_t listenPort = 0;  // 0: an ephemeral port
  uint32_t fwmark = 0;      // 0: the process's own socket settings
  Obfuscation obf;
  TimerSettings timers;
  std::vector<PeerConfig> peers;

  PeerConfig* findPeer(const Key& pub);
  const PeerConfig* findPeer(const Key& pub) const;
};

}  // namespace lumarin::awg
