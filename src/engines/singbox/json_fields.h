// Typed reads of the options document, each error naming the key path
// ("outbounds[1].tls.alpn[0]: want a string, got number"). An absent or null
// key leaves the target unchanged; a value of the wrong type is an error.
// Internal to the loader: it brings in the JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "engines/common/json_fields.h"

namespace lumarin::singbox::detail {

using nlohmann::json;
using engine::child;
using engine::element;
using engine::valueError;

inline constexpr engine::JsonDialect kJsonDialect{true, "an array"};

// "a string", "a number", "a boolean", "an object", "an array", "null".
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
  // One text or a list of texts.
  Error strList(std::string_view key, std::vector<std::string>& out) const;
  // A Go duration text ("3m", "500ms").
  Error duration(std::string_view key, Duration& out) const;
  // An object of name -> text or list of texts (one pair per text).
  Error headers(std::string_view key, std::vector<std::pair<std::string, std::string>>& out) const;
};

}  // namespace lumarin::singbox::detail
