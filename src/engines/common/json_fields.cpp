#include "engines/common/json_fields.h"

#include "base/format.h"

namespace lumarin::engine {

const char* jsonTypeName(const json& v, bool articles) {
  switch (v.type()) {
    case json::value_t::string: return articles ? "a string" : "string";
    case json::value_t::boolean: return articles ? "a boolean" : "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return articles ? "a number" : "number";
    case json::value_t::object: return articles ? "an object" : "object";
    case json::value_t::array: return articles ? "an array" : "array";
    case json::value_t::null: return "null";
    default: return articles ? "an unsupported value" : "value";
  }
}

Error typeError(const std::string& path, std::string_view want, const json& got, bool articles) {
  return errorf("%s: want %s, got %s", path, want, jsonTypeName(got, articles));
}

Error valueError(const std::string& path, std::string_view why) { return errorf("%s: %s", path, why); }

const json* JsonFields::get(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error JsonFields::str(std::string_view key, std::string& out) const {
  const json* v = get(key);
  if (!v) return {};
  if (!v->is_string()) return typeError(at(key), "a string", *v);
  out = v->get<std::string>();
  return {};
}

Error JsonFields::boolean(std::string_view key, bool& out) const {
  const json* v = get(key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(at(key), "a boolean", *v);
  out = v->get<bool>();
  return {};
}

Result<const json*> JsonFields::object(std::string_view key) const {
  const json* v = get(key);
  if (!v) return nullptr;
  if (!v->is_object()) return fail(typeError(at(key), "an object", *v));
  return v;
}

Result<const json*> JsonFields::array(std::string_view key) const {
  const json* v = get(key);
  if (!v) return nullptr;
  if (!v->is_array()) return fail(typeError(at(key), dialect_->arrayWant, *v));
  return v;
}

}  // namespace lumarin::engine
