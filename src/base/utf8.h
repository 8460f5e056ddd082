// UTF-8 helpers with Go's decoding rules: an invalid byte, an overlong form or
// an encoded surrogate decodes as U+FFFD with width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lumarin {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of s and its width in bytes; (kRuneError, 0) for empty s.
std::pair<char32_t, size_t> utf8Decode(std::string_view s);
void utf8Append(std::string& out, char32_t r);
size_t utf8RuneCount(std::string_view s);
bool utf8Valid(std::string_view s);
// The longest prefix of s holding at most n runes.
std::string_view utf8Prefix(std::string_view s, size_t n);
// s with every invalid sequence replaced by U+FFFD.
std::string utf8Sanitize(std::string_view s);

}  // namespace lumarin
