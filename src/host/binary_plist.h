// Binary property lists ("bplist00"), the compact form the app and the
// extension exchange the last disconnect error in: an object table, an
// offset table and a 32-byte trailer, objects referring to each other by
// index.
//
// The encoder writes dictionaries, arrays, texts, data, integers, reals and
// booleans. The decoder reads the same kinds plus null, dates and UIDs from
// any writer, and rejects anything malformed (bad header or trailer, offsets
// or references out of range, reference cycles, invalid UTF-16, nesting or
// object counts beyond fixed limits) with an error saying what was wrong;
// it never reads outside the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace lumarin::host {

struct PlistValue;

// Texts are UTF-8 in memory; data is raw bytes.
struct PlistData {
  std::string bytes;
  bool operator==(const PlistData&) const = default;
};
// Seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
  double seconds = 0;
  bool operator==(const PlistDate&) const = default;
};
struct PlistUID {
  uint64_t value = 0;
  bool operator==(const PlistUID&) const = default;
};
using PlistArray = std::vector<PlistValue>;
// Keys in file order (a dictionary's keys are unique in a well-formed list;
// the decoder keeps duplicates as they come).
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

struct PlistValue {
  std::variant<std::monostate, bool, int64_t, double, PlistDate, std::string, PlistData, PlistUID, PlistArray,
               PlistDict>
      v;

  // Implicit on purpose, so that lists and dictionaries read as literals.
  PlistValue() = default;
  PlistValue(bool b) : v(b) {}
  PlistValue(int i) : v(int64_t{i}) {}
  PlistValue(int64_t i) : v(i) {}
  PlistValue(double d) : v(d) {}
  PlistValue(PlistDate d) : v(d) {}
  PlistValue(std::string s) : v(std::move(s)) {}
  PlistValue(const char* s) : v(std::string(s)) {}
  PlistValue(PlistData d) : v(std::move(d)) {}
  PlistValue(PlistUID u) : v(u) {}
  PlistValue(PlistArray a) : v(std::move(a)) {}
  PlistValue(PlistDict d) : v(std::move(d)) {}

  bool operator==(const PlistValue&) const = default;
  // The value under key when this is a dictionary holding it.
  const PlistValue* find(std::string_view key) const;
  const std::string* text() const { return std::get_if<std::string>(&v); }
};

// Fails only for a text that is not valid UTF-8 (it has no UTF-16 form).
Result<std::string> encodeBinaryPlist(const PlistValue& root);

Result<PlistValue> decodeBinaryPlist(std::string_view bytes);

}  // namespace lumarin::host
