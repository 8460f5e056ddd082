// Typed reads of an engine document's JSON objects, each error naming the
// key path ("outbounds[1].tls.alpn[0]: want a string, got number"). A key
// that is absent or null leaves the target unchanged, as Go's decoder does; a
// value of the wrong type is an error. The engines differ in how their errors
// name the type found and what they call a list, and add their own richer
// reads (numbers, lists, durations, headers) on top.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lumarin::engine {

using nlohmann::json;

struct JsonDialect {
  bool articles;          // "got a string" rather than "got string"
  const char* arrayWant;  // what a value that is no array is told to be
};

// "string", "number", ... or, with articles, "a string", "a number", ...
const char* jsonTypeName(const json& v, bool articles);
Error typeError(const std::string& path, std::string_view want, const json& got, bool articles);
Error valueError(const std::string& path, std::string_view why);

// Key path steps.
inline std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
inline std::string element(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

class JsonFields {
 public:
  // obj must be an object (the caller checked it); dialect outlives this.
  JsonFields(const json& obj, std::string path, const JsonDialect& dialect)
      : obj_(obj), path_(std::move(path)), dialect_(&dialect) {}

  const std::string& path() const { return path_; }
  std::string at(std::string_view key) const { return child(path_, key); }
  // The value, or nullptr when absent or null.
  const json* get(std::string_view key) const;

  Error str(std::string_view key, std::string& out) const;
  Error boolean(std::string_view key, bool& out) const;
  // The object or array under key; nullptr when absent or null, an error
  // when it is something else.
  Result<const json*> object(std::string_view key) const;
  Result<const json*> array(std::string_view key) const;

 protected:
  Error typeError(const std::string& path, std::string_view want, const json& got) const {
    return engine::typeError(path, want, got, dialect_->articles);
  }

  const json& obj_;
  std::string path_;
  const JsonDialect* dialect_;
};

}  // namespace lumarin::engine
