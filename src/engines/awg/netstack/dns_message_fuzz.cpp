// Fuzz target: DNS answers from a hostile server, read as the answer to a
// query for "a.test" (its identifier taken from the answer's own first two
// bytes, so that the reading gets past the identifier check), and names
// given to the query builder.
#include <cstdint>
#include <string_view>

#include "engines/awg/netstack/dns_message.h"

using namespace lumarin::awg::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  for (auto type : {dns::QType::A, dns::QType::AAAA}) {
    auto a = dns::parseAnswer(msg, "a.test", type, id);
    if (a && (a->truncated || a->rcode != 0) && !a->addresses.empty()) __builtin_trap();
  }
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto q = dns::buildQuery(name, dns::QType::A, id);
  if (q.has_value() != dns::validName(name)) __builtin_trap();
  return 0;
}
