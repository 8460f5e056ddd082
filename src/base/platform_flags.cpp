#include "base/platform_flags.h"

#include <atomic>

namespace lumarin {

namespace {
std::atomic<bool> gNativeDesktop{false};
}

PlatformFlags detectPlatformFlags(const std::string& osName, const std::string& exe) {
  PlatformFlags f;
  if (exe.empty()) return f;
  f.nativeDesktop = (osName == "darwin" || osName == "ios") && exe.find(".systemextension/Contents/MacOS/") != std::string::npos;
  f.catalystExtension = osName == "ios" && exe.find(".appex/Contents/MacOS/") != std::string::npos;
  return f;
}

const PlatformFlags& platformFlags() {
  // This build runs on Linux, where neither path shape occurs.
  static const PlatformFlags f = detectPlatformFlags("linux", "");
  return f;
}

void setNativeDesktop(bool on) { gNativeDesktop.store(on); }
bool isNativeDesktop() { return gNativeDesktop.load() || platformFlags().nativeDesktop; }

}  // namespace lumarin
