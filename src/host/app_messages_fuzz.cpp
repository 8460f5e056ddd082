// Fuzz target: app messages as the provider receives them (the JSON path
// with split-tunnel objects and reconnect policies, then the text
// requests), and the status reply reader of the app's side. The reply must
// come exactly once per message.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "host/app_messages.h"
#include "platform/fake/fake_platform.h"

namespace {

class Host final : public lumarin::host::AppMessageHost {
 public:
  explicit Host(lumarin::platform::TunnelPlatform& p) : p_(p) {}
  lumarin::platform::TunnelPlatform& platform() override { return p_; }
  void reapplyTunnelSettings(std::function<void(lumarin::Error)> completion) override { completion({}); }
  void stopTunnel() override {}
  lumarin::host::TunnelStatus tunnelStatus() override { return {}; }

 private:
  lumarin::platform::TunnelPlatform& p_;
};

std::string containerDir() {
  char tmpl[] = "/tmp/app-messages-fuzz.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lumarin::platform::fake::FakePlatform fake(
      lumarin::platform::fake::FakePlatform::Options{.appGroupContainer = containerDir()});
  static Host host(fake);
  static bool quiet = [] {
    lumarin::log::setSinks({});
    return true;
  }();
  (void)quiet;
  std::string message(reinterpret_cast<const char*>(data), size);
  int replies = 0;
  lumarin::host::handleProviderAppMessage(message, host, [&](std::optional<std::string>) { replies++; });
  if (replies != 1) __builtin_trap();
  // Also wrapped as each JSON message, so that the fuzzer reaches the value
  // handling without having to find the keys first.
  for (const char* key : {"splitTunnel", "reconnectPolicy"}) {
    replies = 0;
    lumarin::host::handleProviderAppMessage(std::string("{\"") + key + "\": " + message + "}", host,
                                            [&](std::optional<std::string>) { replies++; });
    if (replies != 1) __builtin_trap();
  }
  auto status = lumarin::host::decodeTunnelStatus(message);
  if (status) {
    auto back = lumarin::host::decodeTunnelStatus(lumarin::host::encodeTunnelStatus(*status));
    if (!back || *back != *status) __builtin_trap();
  }
  return 0;
}
