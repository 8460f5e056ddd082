// Fuzzes the resolver's answer reader: any datagram is an error or a list
// of addresses, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engines/singbox/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  for (auto t : {lumarin::singbox::QueryType::A, lumarin::singbox::QueryType::AAAA}) {
    auto a = lumarin::singbox::parseAnswer(msg, "tunnel.test", id, t);
    if (a) (void)a->addresses.size();
  }
  return 0;
}
