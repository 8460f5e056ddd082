// Pieces of the loader shared by its files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engines/xray/config.h"
#include "engines/xray/json_fields.h"

namespace lumarin::xray::detail {

// One entry of `outbounds`.
Error loadOutbound(const json& v, const std::string& path, size_t index, OutboundConfig& out);

// "80", "1000-2000", "80,443,8000-9000" (blanks around entries allowed).
Result<std::vector<PortRange>> parsePortList(std::string_view text);
// An IP literal or CIDR ("10.0.0.0/8", "::1", "2001:db8::/32").
Result<Cidr> parseCidr(std::string_view text);

// Whether text is a geo-list reference ("geoip:", "geosite:", "ext:" ...).
bool geoReference(std::string_view text);

std::string lower(std::string_view s);

}  // namespace lumarin::xray::detail
