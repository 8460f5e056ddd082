/*
 * Reads typed values out of one JSON object for the options loader. Each method looks up its key
 * through get(), builds the key's path with at() for messages, and writes to out only after the
 * whole value checks out, so a failing read leaves the target as it was. Numbers are range-checked
 * before any narrowing cast, a single text is widened to a one-element list, and duration texts go
 * through parseDuration.
 */
#include "engines/singbox/json_fields.h"

#include <cmath>

#include "base/format.h"
#include "base/strconv.h"

namespace lumarin::singbox::detail {

Error Fields::integer(std::string_view key, int64_t lo, int64_t hi, int64_t& out) const {
  const json* v = get(key);
  if (!v) return {};
  std::string p = at(key);
  int64_t n = 0;
  // The unsigned case is compared against hi before the cast, so a value above the int64 range
  // cannot wrap into a small or negative number that would pass the final range check.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return errorf("%s: %d is out of range %d..%d", p, u, lo, hi);
    n = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else if (v->is_number_float()) {
    // Integral floats such as 3.0 are accepted as 3. Values like 3.5, NaN, infinities and anything
    // outside lo..hi are refused before the cast, whose result would otherwise be undefined.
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
  // Zero is allowed; only a negative result from parseDuration is refused.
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
  // A list expands to one pair per text under the same name: {"Host": ["a", "b"]} gives (Host, a),
  // (Host, b).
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

}  // namespace lumarin::singbox::detail
