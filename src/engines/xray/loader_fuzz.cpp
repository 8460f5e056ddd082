// Fuzzes the loader with arbitrary text; what loads is also built into an
// instance (no I/O: nothing starts), its routing checked and asked for
// routes, so that every value the loader accepts is one the engine can
// build from without a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/xray/instance.h"
#include "engines/xray/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumarin;
  using namespace lumarin::xray;
  if (size > 64 * 1024) return 0;
  auto cfg = loadConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) {
    if (cfg.error().text().empty()) __builtin_trap();
    return 0;
  }
  auto inst = Instance::create(*cfg);
  if (!inst) return 0;
  if ((*inst)->router()->start()) return 0;
  for (auto net : {Network::Tcp, Network::Udp})
    for (const char* host : {"10.0.0.1", "::1", "a.test"})
      for (uint16_t port : {53, 443, 8080})
        (void)(*inst)->router()->pickRoute({net, {host, port}, "tls"});
  for (const auto& b : (*inst)->router()->balancerTags()) {
    (void)(*inst)->router()->currentPicks(b);
    (void)(*inst)->router()->setOverrideTarget(b, "zq-hole");
  }
  return 0;
}
