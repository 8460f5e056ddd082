// Base64 with the alphabets and decoding rules of Go's encoding/base64:
// line breaks are skipped, padding is checked, and a bad input reads
// "illegal base64 data at input byte N".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumarin::base64 {

enum class Encoding { Std, RawStd, URL, RawURL };

std::string encode(std::string_view data, Encoding enc = Encoding::Std);
Result<std::string> decode(std::string_view text, Encoding enc = Encoding::Std);

}  // namespace lumarin::base64
