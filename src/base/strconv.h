// Number parsing with Go's strconv rules and error texts:
// `strconv.ParseUint: parsing "70000": value out of range`.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace lumarin {

const Error& errSyntax();  // "invalid syntax"
const Error& errRange();   // "value out of range"

// base 0 accepts the prefixes 0x, 0o, 0b and a leading 0 for octal, and
// underscores between digits, as Go does.
Result<uint64_t> parseUint(std::string_view s, int base, int bitSize);
Result<int64_t> parseInt(std::string_view s, int base, int bitSize);
Result<double> parseFloat(std::string_view s);
Result<bool> parseBool(std::string_view s);

// Go's time.ParseDuration: "1h30m", "250ms", "1.5s"; errors read
// `time: invalid duration "x"`.
Result<Duration> parseDuration(std::string_view s);

}  // namespace lumarin
