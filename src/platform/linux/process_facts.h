// Facts about the machine and this process that the host asks for: its
// interface addresses, the kernel's boot time, and whether the process may
// create a tunnel device and change routes (root or CAP_NET_ADMIN).
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/tunnel_platform.h"

namespace lumarin::platform::linuxos {

// Every IPv4 and IPv6 address of every interface, in the system's order.
Result<std::vector<InterfaceAddress>> interfaceAddresses();

// The boot time: the "btime" line of /proc/stat.
Result<WallTime> bootTime();
Result<int64_t> parseBootTime(std::string_view procStat);

// Fails with a message that says what is missing unless the process holds
// CAP_NET_ADMIN (root normally does).
Error checkNetworkAdmin();
// Whether a /proc/self/status text grants CAP_NET_ADMIN ("CapEff:" bit 12).
bool statusHasNetAdmin(std::string_view procStatus);

}  // namespace lumarin::platform::linuxos
