// Case-insensitive key names: the fold key of a name (each character
// replaced by the smallest member of its Unicode simple case-folding orbit,
// so "PROTOCOL", "Protocol" and "protocol" share one, and the Kelvin sign
// folds like the letter K), and the table of canonical spellings that the
// core reads case-insensitively while this client's steps match exact names.
#pragma once

#include <string>
#include <string_view>

namespace lumarin::config {

// The smallest code point of r's simple case-folding orbit.
char32_t foldRune(char32_t r);
// name with every character replaced by foldRune of it (invalid UTF-8 bytes
// read as U+FFFD).
std::string foldKey(std::string_view name);
bool equalFold(std::string_view a, std::string_view b);

// The canonical spelling for a key that folds like one of the documented
// section or nested key names; nullptr when the key is not in the table.
const std::string* canonicalKeySpelling(std::string_view key);

}  // namespace lumarin::config
