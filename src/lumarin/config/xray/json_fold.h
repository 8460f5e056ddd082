// Small tools over the JSON tree that the normalization steps share:
// case-insensitive lookup, take and deep delete of keys, text lists, and
// whole-number ranges. "First" among several spellings of a key means first
// in sorted key order, so no result depends on how the document ordered its
// keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumarin/config/xray/json_tree.h"

namespace lumarin::config {

// The member of an object under the exact key, or nullptr (also for a
// non-object).
const Json* member(const Json& obj, std::string_view key);
Json* member(Json& obj, std::string_view key);

// The exact key first, otherwise the first key equal under case folding.
const Json* xrayGetFold(const Json& obj, std::string_view key);
Json* xrayGetFold(Json& obj, std::string_view key);
// The keys of obj equal to key under folding: the exact spelling first, the
// others in sorted order.
std::vector<std::string> xrayFoldKeys(const Json& obj, std::string_view key);
// Removes every key equal to key under folding; returns the exact key's value
// if there was one, otherwise the first found.
std::optional<Json> xrayTakeFold(Json& obj, std::string_view key);
// Removes key (under folding) from every object at any depth, through objects
// and lists; returns how many were removed.
size_t xrayDeleteKeyDeep(Json& v, std::string_view key);

// A list of text, or a comma-separated text (entries trimmed, empty ones
// left out); anything else is no list.
std::optional<std::vector<std::string>> xrayStringListOf(const Json* v);

struct Int32Range {
  int64_t low = 0;
  int64_t high = 0;
};
// A whole number within the signed 32-bit range, or a text "a" or "a-b" of
// such numbers (a leading "-" makes the first bound negative); bounds are
// swapped so that low <= high. Absent or null gives 0-0; anything else is no
// range.
std::optional<Int32Range> xrayInt32Range(const Json* v);

// Small readers: the text of a value ("" when it is not text), whether a
// value is text equal (ignoring case) to one of the words, and a whole
// number.
std::string textOf(const Json* v);
std::string lowerASCII(std::string_view s);
std::string trimmedLower(const Json* v);
bool isWholeNumber(const Json* v);
bool isTrue(const Json* v);
// null or absent.
inline bool isNullish(const Json* v) { return v == nullptr || v->is_null(); }

}  // namespace lumarin::config
