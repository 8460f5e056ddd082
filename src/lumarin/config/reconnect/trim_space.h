// Go's strings.TrimSpace: the text without the white space at both ends
// (ASCII white space and the Unicode White_Space characters).
#pragma once

#include <string_view>

namespace lumarin {

std::string_view trimSpace(std::string_view s);

}  // namespace lumarin
