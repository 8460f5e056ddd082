// Device bytes through the virtio-net header code: completing a partial
// checksum at offsets from the header and choosing how to write a packet
// must stay inside the packet whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/linux/vnet_header.h"

using namespace lumarin::platform::linuxos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kVnetHeaderSize + 2) return 0;
  VnetHeader h = VnetHeader::decode(std::span<const uint8_t, kVnetHeaderSize>(data, kVnetHeaderSize));
  size_t mtu = 68 + (static_cast<size_t>(data[kVnetHeaderSize]) << 4);
  std::vector<uint8_t> packet(data + kVnetHeaderSize + 1, data + size);
  (void)completeChecksum(packet, h);
  VnetWrite w = vnetWriteFor(packet, mtu);
  if (w.headLength > packet.size() || w.headLength > sizeof w.head) std::abort();
  if (w.headLength != 0 && (w.header.gsoSize == 0 || w.header.checksumStart + 18u > w.headLength)) std::abort();
  return 0;
}
