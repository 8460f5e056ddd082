// The notes that normalization writes for every change it makes, and the
// pieces they are made of. A served value (a tag, a URL, a key spelling) goes
// into a note with its control characters escaped as a quoted text would show
// them, because notes end up in the line-based route log: a served line break
// must not forge a log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumarin/config/xray/json_tree.h"

namespace lumarin::config {

using XrayNotes = std::vector<std::string>;

// s with every character that is not printable (control characters, line
// and paragraph separators, invalid UTF-8 bytes) escaped as \n, \x01, \u2028;
// printable text, quotes and backslashes stay as they are.
std::string servedText(std::string_view s);

// The tag of an outbound (escaped), or "" when it has none.
std::string outboundTag(const Json& outbound);
// The tag, or "#<index> (untagged)".
std::string outboundLabel(const Json& outbound, size_t index);

// names joined by ", "; from seven names on, the first six and
// ", … (<count> in all)".
std::string guardList(const std::vector<std::string>& names);
// The first six names joined by ", ".
std::string firstSix(const std::vector<std::string>& names);
std::string joinNames(const std::vector<std::string>& names, std::string_view sep = ", ");

// Whether a note goes to the route log as well as to the notes list (the
// routing summary note stays in the list only).
bool xrayNoteForRouteLog(std::string_view note);

}  // namespace lumarin::config
