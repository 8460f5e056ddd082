// Masking of AmneziaWG errors on their way to logs and the host. The
// obfuscation values (junk sizes, paddings, header values, signature
// packets) identify a server's settings to anyone who reads a log, so the
// values in an error's text become "…" while the error itself stays in the
// chain for matching (is/as).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lumarin::config {

// The text with, in this order:
//  1. every `key=value` of s1-s4, jc, jmin, jmax, h1-h4, i1-i5, where the
//     value is a quoted text or an optionally negative run of digits, written
//     `key=…`;
//  2. the number after "message bytes = " written "…";
//  3. `i1: <tag>` (one tag on one line) written `i1: <…>`;
//  4. `failed to parse <key>: "..."` (any letter case) written with "…" as
//     the quoted text.
std::string awgMaskText(std::string_view text);

// An error whose text is awgMaskText of err's, wrapping err; nil for nil.
Error awgMaskErr(const Error& err);

}  // namespace lumarin::config
