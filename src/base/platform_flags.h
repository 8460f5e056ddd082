// Platform detection flags, computed once from the operating system name and
// the running executable's path; the Linux host sets the native-desktop flag
// explicitly when it runs as the tunnel process.
#pragma once

#include <string>

namespace lumarin {

struct PlatformFlags {
  bool nativeDesktop = false;      // runs as the desktop system extension
  bool catalystExtension = false;  // never set in a desktop build
};

// Computes the flags from an OS name ("darwin", "ios", "linux") and an
// executable path.
PlatformFlags detectPlatformFlags(const std::string& osName, const std::string& executablePath);

const PlatformFlags& platformFlags();
// The host process declares that it is the desktop system extension.
void setNativeDesktop(bool on);
bool isNativeDesktop();

}  // namespace lumarin
