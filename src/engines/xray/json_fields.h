// Typed reads of a JSON object for the loader, each error naming the key
// path ("outbounds[1].streamSettings.wsSettings.path: want a string, got
// number"). A key that is absent or null leaves the target unchanged, as Go's
// decoder does; a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "engines/common/json_fields.h"
#include "engines/xray/config.h"

namespace lumarin::xray::detail {

using nlohmann::json;
using engine::child;
using engine::element;
using engine::valueError;

inline constexpr engine::JsonDialect kJsonDialect{false, "a list"};

// "string", "number", "boolean", "object", "array", "null".
inline const char* jsonTypeName(const json& v) { return engine::jsonTypeName(v, kJsonDialect.articles); }
inline Error typeError(const std::string& path, std::string_view want, const json& got) {
  return engine::typeError(path, want, got, kJsonDialect.articles);
}

class Fields : public engine::JsonFields {
 public:
  // obj must be an object (checked by the caller with object()).
  Fields(const json& obj, std::string path) : JsonFields(obj, std::move(path), kJsonDialect) {}

  // A whole number within [lo, hi].
  Error integer(std::string_view key, int64_t lo, int64_t hi, int64_t& out) const;
  template <class T>
  Error number(std::string_view key, int64_t lo, int64_t hi, T& out) const {
    int64_t v = static_cast<int64_t>(out);
    if (Error e = integer(key, lo, hi, v)) return e;
    out = static_cast<T>(v);
    return {};
  }
  Error port(std::string_view key, uint16_t& out) const { return number(key, 0, 65535, out); }
  // A list of text; with comma, also one text split on commas.
  Error strList(std::string_view key, std::vector<std::string>& out, bool comma = false) const;
  // Go duration text ("90s") or a number of seconds.
  Error duration(std::string_view key, Duration& out) const;
  // An object of header name -> value (a list value takes its first entry).
  Error headers(std::string_view key, Headers& out) const;
};

}  // namespace lumarin::xray::detail
