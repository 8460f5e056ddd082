// The JSON tree that served core documents are read into and written from,
// with the rules of the encoder the core itself uses: every number is a
// double, a string with invalid UTF-8 keeps a U+FFFD in place of each bad
// byte, the later of two equal keys wins, nesting stops at 10000 levels, and
// the written text has sorted keys, shortest numbers (65536, not 65536.0)
// and <, >, & escaped. Objects are unordered maps, so no result may depend on
// the order in which a document spelled its keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lumarin::config {

using Json = nlohmann::json;

inline constexpr int kJSONMaxDepth = 10000;

struct DecodedJSON {
  Json value;
  // Bytes of the input up to the end of the first value; the rest was not
  // looked at.
  size_t consumed = 0;
};

// Decodes the first value of text into an object, as a streaming decoder
// into a map would: `null` gives an empty object, any other non-object is a
// type error ("json: cannot unmarshal array into Go value of type
// map[string]interface {}"), empty input is "EOF", a cut value "unexpected
// EOF", a syntax error "invalid character 'x' looking for beginning of
// value" and so on.
Result<DecodedJSON> decodeJSONObjectPrefix(std::string_view text);

// Decodes text that must hold exactly one JSON value (white space around it
// is allowed): "invalid character 'x' after top-level value" otherwise.
Result<Json> decodeJSONValue(std::string_view text);

// The document as the core's encoder writes it (sorted keys, shortest
// numbers). Fails only for a non-finite number.
Result<std::string> encodeJSON(const Json& v);

// A number as a JSON value of the tree (always a double).
inline Json jsonNumber(double d) { return Json(d); }

}  // namespace lumarin::config
