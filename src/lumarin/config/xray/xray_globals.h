// The engine's process-wide settings as the xray transport manages them.
//
// The engine keeps one log handler, one system dialer (DNS client and
// outbound manager) and the TLS extras (raw ClientHello, post-quantum key
// shares) for the whole process. The instance built last adopts them; parse
// checks and failed builds touch them too, so afterwards the live transport's
// own instance and extras are put back. Creating an instance, adopting and
// restoring all run under one process-wide lock (xrayGlobalsLock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engines/xray/instance.h"

namespace lumarin::config {

// The TLS extras of a transport entry.
struct XrayTLSExtras {
  std::string clientHelloRaw;
  bool allowPQ = false;
  bool operator==(const XrayTLSExtras&) const = default;
};

// The lock every instance creation and every adoption holds.
std::mutex& xrayGlobalsLock();

// Under the lock: the extras and the fixed switches of this platform (the
// XHTTP stream window at the engine's default, a 2 s uplink watch period,
// the low-memory switch off).
void xrayApplyExtrasLocked(const XrayTLSExtras& extras);
// Under the lock: inst's log becomes the process's log handler, its DNS
// client and outbound manager the system dialer's.
void xrayAdoptGlobalsLocked(const std::shared_ptr<xray::Instance>& inst);

// What the live xray transport offers to be restored: its instance and
// extras. Registered by the transport that becomes live.
struct XrayLiveSettings {
  std::shared_ptr<xray::Instance> instance;
  XrayTLSExtras extras;
};
using XrayLiveSource = std::function<std::optional<XrayLiveSettings>()>;
void setXrayLiveSource(XrayLiveSource src);

// Puts the live transport's settings back (its instance adopted again, its
// extras re-applied); without a live xray transport the extras are cleared.
void xrayRestoreLive();
void xrayRestoreLiveLocked();

}  // namespace lumarin::config
