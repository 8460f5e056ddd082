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

namespace lumarin::singbox::detail {

using nlohmann::json;

// "a string", "a number", "a boolean", "an object", "an array", "null".
const char* jsonTypeName(const json& v);
Error typeError(const std::string& path, std::string_view want, const json& got);
Error valueError(const std::string& path, std::string_view why);

inline std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
inline std::string element(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

class Fields {
 public:
  // obj must be an object.
  Fields(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  std::string at(std::string_view key) const { return child(path_, key); }
  // The value, or nullptr when absent or null.
  const json* get(std::string_view key) const;

  Error str(std::string_view key, std::string& out) const;
  Error boolean(std::string_view key, bool& out) const;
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
  // The object or array under key; nullptr when absent or null.
  Result<const json*> object(std::string_view key) const;
  Result<const json*> array(std::string_view key) const;

 private:
  const json& obj_;
  std::string path_;
};

}  // namespace lumarin::singbox::detail
