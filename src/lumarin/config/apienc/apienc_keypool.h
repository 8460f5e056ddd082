// Deployment constants of the API envelope key. A deployment that ships the
// control plane's public key in the program image fills in the scrambled pool
// here (fragments in order, the xorshift seed, the slot that holds the key),
// or sets the key text at configure time:
//   cmake -DLUMARIN_APIENC_KEY_TEXT=<43 characters of URL-safe base64>
// The defaults hold no key, so a default build runs with the envelope off
// until the host installs a key (apiEncInstallKey).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#ifndef LUMARIN_APIENC_KEY_TEXT
#define LUMARIN_APIENC_KEY_TEXT ""
#endif

namespace lumarin::apienc::keypool {

// The key text configured at build time; when not empty it wins over the pool.
inline constexpr std::string_view kBuildKeyText = LUMARIN_APIENC_KEY_TEXT;

// The scrambled pool. Example of a filled-in pool of two fragments:
//   inline constexpr std::uint8_t kFrag0[] = {0x1f, 0x9a, ...};
//   inline constexpr std::uint8_t kFrag1[] = {0x03, ...};
//   inline constexpr std::array<std::span<const std::uint8_t>, 2> kFragments{kFrag0, kFrag1};
inline constexpr std::array<std::span<const std::uint8_t>, 0> kFragments{};
inline constexpr std::uint32_t kSeed = 0;
inline constexpr std::size_t kSlot = 0;

}  // namespace lumarin::apienc::keypool
