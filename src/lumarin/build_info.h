// Build settings of this client: product code, version and identity texts.
#pragma once

namespace lumarin::build {

inline constexpr const char* kProductCode = "FENLO";
inline constexpr const char* kAppVersion = "1.21.1";
// The User-Agent of configuration fetches.
inline constexpr const char* kFetchUserAgent = "Quillora/FENLO/macos/1.21.1";
// The platform names reported in the core user agent.
inline constexpr const char* kOSName = "macos";
inline constexpr const char* kArchName = "amd64";
// The runtime version text of the build, reported in the core user agent.
inline constexpr const char* kRuntimeVersion = "gcc-" __VERSION__;
// The client's application identifier (names the default data directory).
inline constexpr const char* kAppIdentifier = "org.lumarin.client";

}  // namespace lumarin::build
