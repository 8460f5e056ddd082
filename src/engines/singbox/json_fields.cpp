#include "engines/singbox/json_fields.h"

#include <cmath>

#include "base/format.h"
#include "base/strconv.h"

namespace lumarin::singbox::detail {

const char* jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::null: return "null";
    default: return "an unsupported value";
  }
}

Error typeError(const std::string& path, std::string_view want, const json& got) {
  return errorf("%s: want %s, got %s", path, want, jsonTypeName(got));
}

Error valueError(const std::string& path, std::string_view why) { return errorf("%s: %s", path, why); }

const json* Fields::get(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error Fields::str(std::string_view key, std::string& out) const {
  const json* v = get(key);
  if (!v) return {};
  if (!v->is_string()) return typeError(at(key), "a string", *v);
  out = v->get<std::string>();
  return {};
}

Error Fields::boolean(std::string_view key, bool& out) const {
  const json* v = get(key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(at(key), "a boolean", *v);
  out = v->get<bool>();
  return {};
}

Error Fields::integer(std::string_view key, int64_t lo, int64_t hi, int64_t& out) const {
  const json* v = get(key);
  if (!v) return {};
  std::string p = at(key);
  int64_t n = 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return errorf("%s: %d is out of range %d..%d", p, u, lo, hi);
    n = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
      return errorf("%s: want a whole number in %d..%d", p, lo, hi);
    n = static_cast<int64_t>(d);
  } else {
    return typeError(p, "a number", *v);
  }
  if (n < lo || n > hi) return errorf("%s: %d is out of range %d..%d", p, n, lo, hi);
  out = n;
  return {};
}

Error Fields::strList(std::string_view key, std::vector<std::string>& out) const {
  const json* v = get(key);
  if (!v) return {};
  std::string p = at(key);
  if (v->is_string()) {
    out = {v->get<std::string>()};
    return {};
  }
  if (!v->is_array()) return typeError(p, "a string or a list of strings", *v);
  std::vector<std::string> list;
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (!e.is_string()) return typeError(element(p, i), "a string", e);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Error Fields::duration(std::string_view key, Duration& out) const {
  const json* v = get(key);
  if (!v) return {};
  std::string p = at(key);
  if (!v->is_string()) return typeError(p, "a duration text", *v);
  auto d = parseDuration(v->get<std::string>());
  if (!d) return errorf("%s: %w", p, d.error());
  if (*d < Duration::zero()) return valueError(p, "a duration must not be negative");
  out = *d;
  return {};
}

Error Fields::headers(std::string_view key, std::vector<std::pair<std::string, std::string>>& out) const {
  const json* v = get(key);
  if (!v) return {};
  std::string p = at(key);
  if (!v->is_object()) return typeError(p, "an object", *v);
  std::vector<std::pair<std::string, std::string>> list;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string hp = child(p, it.key());
    if (it->is_string()) {
      list.emplace_back(it.key(), it->get<std::string>());
    } else if (it->is_array()) {
      for (size_t i = 0; i < it->size(); ++i) {
        const json& e = (*it)[i];
        if (!e.is_string()) return typeError(element(hp, i), "a string", e);
        list.emplace_back(it.key(), e.get<std::string>());
      }
    } else {
      return typeError(hp, "a string or a list of strings", *it);
    }
  }
  out = std::move(list);
  return {};
}

Result<const json*> Fields::object(std::string_view key) const {
  const json* v = get(key);
  if (!v) return nullptr;
  if (!v->is_object()) return fail(typeError(at(key), "an object", *v));
  return v;
}

Result<const json*> Fields::array(std::string_view key) const {
  const json* v = get(key);
  if (!v) return nullptr;
  if (!v->is_array()) return fail(typeError(at(key), "an array", *v));
  return v;
}

}  // namespace lumarin::singbox::detail
