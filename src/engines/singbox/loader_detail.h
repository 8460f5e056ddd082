// Pieces of the loader shared by its files.
#pragma once

#include "engines/singbox/json_fields.h"
#include "engines/singbox/options.h"

namespace lumarin::singbox::detail {

Error parseDomainStrategy(const Fields& f, std::string_view key, DomainStrategy& out);
// One outbound object at `path` (its index decides a missing tag).
Result<OutboundOptions> parseOutbound(const json& v, const std::string& path, size_t index);

}  // namespace lumarin::singbox::detail
