// The core's user agent, sent by WebSocket endpoints and the usage reporter:
// "Lumarin (macos; amd64; <runtime version>)".
#pragma once

#include <string>

#include "base/format.h"
#include "lumarin/build_info.h"

namespace lumarin {

inline std::string coreUserAgent() {
  return format("Lumarin (%s; %s; %s)", build::kOSName, build::kArchName, build::kRuntimeVersion);
}

}  // namespace lumarin
