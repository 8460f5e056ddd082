#include "platform/packet_flow.h"

namespace lumarin::platform {

int packetFamily(std::span<const uint8_t> packet) {
  if (!packet.empty() && (packet[0] >> 4) == 6) return kFamilyIPv6;
  return kFamilyIPv4;
}

}  // namespace lumarin::platform
