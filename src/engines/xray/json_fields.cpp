#include "engines/xray/json_fields.h"

#include <cmath>

#include "base/format.h"
#include "base/strconv.h"

namespace lumarin::xray::detail {

namespace {

// A JSON number that is whole and fits int64.
bool wholeNumber(const json& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

Error Fields::integer(std::string_view key, int64_t lo, int64_t hi, int64_t& out) const {
  const json* v = get(key);
  if (!v) return {};
  int64_t n;
  if (!v->is_number() || !wholeNumber(*v, n)) return typeError(at(key), "a whole number", *v);
  if (n < lo || n > hi) return valueError(at(key), format("%d is out of range %d..%d", n, lo, hi));
  out = n;
  return {};
}

Error Fields::strList(std::string_view key, std::vector<std::string>& out, bool comma) const {
  const json* v = get(key);
  if (!v) return {};
  std::vector<std::string> r;
  if (v->is_string() && comma) {
    std::string s = v->get<std::string>();
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t c = s.find(',', pos);
      if (c == std::string::npos) c = s.size();
      std::string part = s.substr(pos, c - pos);
      size_t b = part.find_first_not_of(" \t");
      size_t e = part.find_last_not_of(" \t");
      if (b != std::string::npos) r.push_back(part.substr(b, e - b + 1));
      pos = c + 1;
    }
  } else if (v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) {
      const json& m = (*v)[i];
      if (!m.is_string()) return typeError(element(at(key), i), "a string", m);
      r.push_back(m.get<std::string>());
    }
  } else {
    return typeError(at(key), comma ? "a list of strings or a comma-separated string" : "a list of strings", *v);
  }
  out = std::move(r);
  return {};
}

Error Fields::duration(std::string_view key, Duration& out) const {
  const json* v = get(key);
  if (!v) return {};
  if (v->is_string()) {
    auto d = parseDuration(v->get<std::string>());
    if (!d) return valueError(at(key), d.error().text());
    if (*d < Duration::zero()) return valueError(at(key), "negative duration");
    out = *d;
    return {};
  }
  int64_t n;
  if (v->is_number() && wholeNumber(*v, n)) {
    if (n < 0 || n > 100LL * 365 * 86400) return valueError(at(key), format("%d is out of range", n));
    out = std::chrono::seconds(n);
    return {};
  }
  return typeError(at(key), "a duration", *v);
}

Error Fields::headers(std::string_view key, Headers& out) const {
  const json* v = get(key);
  if (!v) return {};
  if (!v->is_object()) return typeError(at(key), "an object of header names", *v);
  Headers r;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string p = child(at(key), it.key());
    if (it->is_string()) {
      r.emplace_back(it.key(), it->get<std::string>());
    } else if (it->is_array()) {
      for (size_t i = 0; i < it->size(); ++i) {
        const json& m = (*it)[i];
        if (!m.is_string()) return typeError(element(p, i), "a string", m);
        r.emplace_back(it.key(), m.get<std::string>());
      }
    } else if (!it->is_null()) {
      return typeError(p, "a string or a list of strings", *it);
    }
  }
  out = std::move(r);
  return {};
}

}  // namespace lumarin::xray::detail
