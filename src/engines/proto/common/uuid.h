// User ids of VLESS and VMess: 16 bytes written as a UUID.
//
// parseUuid reads the canonical 8-4-4-4-12 form or 32 bare hex digits (any
// case). Any other text of 1 to 30 bytes stands for the name-based UUID
// (version 5: SHA-1 over the nil namespace and the text), which lets a
// configuration use a memorable word as the id. Errors never repeat the
// text: an id is a credential.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumarin::proto {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // The canonical lower-case form.
  std::string str() const;
  bool operator==(const Uuid&) const = default;
};

Result<Uuid> parseUuid(std::string_view text);

}  // namespace lumarin::proto
