// JSON text as Go's encoding/json writes it: object keys in the value's own
// order (sorted for nlohmann::json, insertion order for ordered_json),
// <, > and & escaped as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD, and floats in Go's shortest form. Records that
// must keep their field order use ordered_json.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace lumarin {

// Fails only for NaN and infinities ("json: unsupported value: NaN").
Result<std::string> goJSON(const nlohmann::json& v);
Result<std::string> goJSON(const nlohmann::ordered_json& v);

void appendJSONString(std::string& out, std::string_view s);
std::string jsonQuote(std::string_view s);
// Go's float encoding; the value must be finite.
std::string jsonFloat(double f);

}  // namespace lumarin
