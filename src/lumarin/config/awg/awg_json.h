// The generic JSON value the AmneziaWG section passes through between its
// source text and the typed record: a tree whose numbers keep their literal
// text (so a header value written as a bare number reaches the device as
// written), whose objects are sorted by key with the last duplicate winning,
// and which encodes back the way Go's encoder writes a generic value
// (sorted keys, Go string escaping, numbers as their literal text).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configyaml/config_node.h"
#include "lumarin/config/reconnect/raw_json.h"

namespace lumarin::config::awgjson {

struct Value {
  JsonKind kind = JsonKind::Null;
  // String: the decoded text; Number: the literal; Bool: "true" or "false".
  std::string text;
  std::vector<Value> items;              // Array
  std::map<std::string, Value> members;  // Object

  static Value string(std::string s) { return Value{JsonKind::String, std::move(s), {}, {}}; }
  static Value number(std::string literal) { return Value{JsonKind::Number, std::move(literal), {}, {}}; }
  static Value boolean(bool b) { return Value{JsonKind::Bool, b ? "true" : "false", {}, {}}; }
};

// Nesting allowed in a section. Deeper text is refused before it is built:
// no real section nests more than four levels, and the tree is built and
// walked recursively.
inline constexpr size_t kMaxDepth = 1000;

// Reads one JSON value. Syntax errors read as Go's decoder reports them
// ("invalid character 'x' looking for beginning of value", "unexpected end
// of JSON input"); nesting beyond kMaxDepth is "exceeded max depth of 1000".
Result<Value> parse(std::string_view text);

// Go's encoding of the value: compact, keys sorted, <, > and & escaped.
std::string encode(const Value& v);

// Go's word for the value's kind in decoding errors ("string", "number", ...).
const char* kindWord(const Value& v);

// The value as a configuration node: numbers become an integer when the
// literal is one that fits 64 bits signed, otherwise a float. A literal out of
// float range fails as Go's decoder reports it:
// "json: cannot unmarshal number 1e999 into <where> of type float64", where
// is for example "Go struct field awgConfig.uapi".
Result<configyaml::ConfigNode> toConfigNode(const Value& v, const std::string& where);

}  // namespace lumarin::config::awgjson
