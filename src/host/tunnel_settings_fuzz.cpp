// The app's stored split-tunnel lists become routes: arbitrary entries must
// be parsed or dropped, never crash, and what remains must be settings the
// platform's checks accept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/tunnel_settings.h"
#include "platform/fake/fake_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumarin;
  static bool quiet = (log::setSinks({}), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)host::parseSubnet(text);
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '\n') {
      entries.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  platform::fake::FakePlatform fake;
  auto* group = fake.appGroupSettings();
  group->setString("splitTunnel.mode", "manual");
  group->setStringArray("splitTunnel.userIps", entries);
  auto settings = host::getTunnelNetworkSettings(fake);
  if (!platform::planTunnelSettings(settings)) __builtin_trap();
  return 0;
}
