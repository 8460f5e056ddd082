// Route netlink messages built the way the kernel sends them, for tests and
// fuzz seeds of the netlink state.
#pragma once

#include <cstdint>
#include <string>

namespace lumarin::platform::linuxos::testmsg {

// RTM_NEWLINK (or RTM_DELLINK) for an interface.
std::string link(int index, const std::string& name, uint32_t flags, uint16_t hardwareType, bool remove = false);
// RTM_NEWADDR (or RTM_DELADDR); cidr like "192.0.2.10/24" or "fd00::1/64".
std::string address(int index, const std::string& cidr, uint8_t scope = 0, bool remove = false);
// RTM_NEWROUTE (or RTM_DELROUTE); destination "default" or a CIDR; gateway may be empty.
std::string route(const std::string& destination, const std::string& gateway, int oif, uint32_t metric,
                  uint32_t table = 254, uint8_t type = 1, bool remove = false);

}  // namespace lumarin::platform::linuxos::testmsg
