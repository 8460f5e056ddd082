#include "lumarin/config/xray/json_fold.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/config/xray/key_fold.h"

namespace lumarin::config {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json* member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* xrayGetFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  std::string fk = foldKey(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (foldKey(it.key()) == fk) return &*it;
  return nullptr;
}

Json* xrayGetFold(Json& obj, std::string_view key) {
  return const_cast<Json*>(xrayGetFold(static_cast<const Json&>(obj), key));
}

std::vector<std::string> xrayFoldKeys(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  if (obj.contains(key)) out.emplace_back(key);
  std::string fk = foldKey(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() != key && foldKey(it.key()) == fk) out.push_back(it.key());
  return out;
}

std::optional<Json> xrayTakeFold(Json& obj, std::string_view key) {
  std::optional<Json> out;
  for (const std::string& k : xrayFoldKeys(obj, key)) {
    auto it = obj.find(k);
    if (!out) out = std::move(*it);
    obj.erase(it);
  }
  return out;
}

size_t xrayDeleteKeyDeep(Json& v, std::string_view key) {
  size_t n = 0;
  std::string fk = foldKey(key);
  std::vector<Json*> work{&v};
  while (!work.empty()) {
    Json* cur = work.back();
    work.pop_back();
    if (cur->is_object()) {
      for (auto it = cur->begin(); it != cur->end();) {
        if (foldKey(it.key()) == fk) {
          it = cur->erase(it);
          ++n;
        } else {
          work.push_back(&*it);
          ++it;
        }
      }
    } else if (cur->is_array()) {
      for (auto& e : *cur) work.push_back(&e);
    }
  }
  return n;
}

std::optional<std::vector<std::string>> xrayStringListOf(const Json* v) {
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> out;
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      std::string_view part = trimSpace(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return std::nullopt;
}

namespace {

std::optional<int64_t> parseInt32Text(std::string_view s) {
  s = trimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Int32Range> xrayInt32Range(const Json* v) {
  if (isNullish(v)) return Int32Range{};
  if (v->is_number()) {
    double d = v->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<int32_t>::min() ||
        d > std::numeric_limits<int32_t>::max())
      return std::nullopt;
    auto n = static_cast<int64_t>(d);
    return Int32Range{n, n};
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view s = trimSpace(v->get_ref<const std::string&>());
  size_t dash = s.find('-', !s.empty() && s[0] == '-' ? 1 : 0);
  if (dash == std::string_view::npos) {
    auto n = parseInt32Text(s);
    if (!n) return std::nullopt;
    return Int32Range{*n, *n};
  }
  auto lo = parseInt32Text(s.substr(0, dash));
  auto hi = parseInt32Text(s.substr(dash + 1));
  if (!lo || !hi) return std::nullopt;
  if (*lo > *hi) std::swap(*lo, *hi);
  return Int32Range{*lo, *hi};
}

std::string textOf(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string trimmedLower(const Json* v) { return lowerASCII(trimSpace(textOf(v))); }

bool isWholeNumber(const Json* v) {
  if (v == nullptr || !v->is_number()) return false;
  double d = v->get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

bool isTrue(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

}  // namespace lumarin::config
