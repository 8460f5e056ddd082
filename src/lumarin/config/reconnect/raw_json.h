// JSON read token by token, the way the app's documents are judged: validity
// and syntax error texts as Go's encoding/json reports them ("invalid
// character 'x' looking for beginning of value", "unexpected end of JSON
// input"), and the members of an object kept as their raw token text, so a
// reader can tell 1 from 1.0 and "1" from 1 as well as decode the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumarin {

enum class JsonKind { Null, Bool, Number, String, Array, Object };

// Go's word for a value of that kind in unmarshal errors: "null", "bool",
// "number", "string", "array", "object".
const char* jsonKindName(JsonKind k);

// One value: its kind and its exact text, without surrounding white space.
struct RawJsonValue {
  JsonKind kind = JsonKind::Null;
  std::string_view raw;
};

// Checks that text holds exactly one JSON value (white space around it
// allowed) and returns it; the error carries Go's syntax error text.
// Nesting deeper than 10000 levels is refused, as Go refuses it.
Result<RawJsonValue> scanJSON(std::string_view text);

// The members of an object value returned by scanJSON (or one of its
// members), in document order, keys decoded. Duplicates stay; the caller
// decides (the last one wins for Go).
std::vector<std::pair<std::string, RawJsonValue>> jsonObjectMembers(const RawJsonValue& object);

// The elements of an array value returned by scanJSON, in order.
std::vector<RawJsonValue> jsonArrayElements(const RawJsonValue& array);

// The text of a string value returned by scanJSON, decoded as Go decodes it:
// escapes resolved, a surrogate escape that is not part of a pair and every
// invalid UTF-8 byte become U+FFFD.
std::string jsonStringValue(const RawJsonValue& str);

// Decodes any token text as a JSON string; nullopt when it is not exactly
// one valid string token.
std::optional<std::string> jsonDecodeString(std::string_view token);

}  // namespace lumarin
