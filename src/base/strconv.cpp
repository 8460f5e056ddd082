#include "base/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/format.h"

namespace lumarin {

const Error& errSyntax() {
  static const Error e = Error::make("invalid syntax");
  return e;
}
const Error& errRange() {
  static const Error e = Error::make("value out of range");
  return e;
}

namespace {

Error numError(const char* fn, std::string_view s, const Error& why) {
  return errorf("strconv.%s: parsing %q: %w", fn, s, why);
}

// Whether underscores sit only between digits (Go's underscoreOK, for base 0
// with a prefix or plain digits).
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<uint64_t> parseUint(std::string_view s0, int base, int bitSize) {
  const char* fn = "ParseUint";
  if (s0.empty()) return fail(numError(fn, s0, errSyntax()));
  std::string_view s = s0;
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (bitSize == 0) bitSize = 64;
  uint64_t maxVal = bitSize >= 64 ? UINT64_MAX : ((uint64_t{1} << bitSize) - 1);
  bool underscores = false;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return fail(numError(fn, s0, errSyntax()));
    if (d >= base) return fail(numError(fn, s0, errSyntax()));
    if (overflow) continue;
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (n > maxVal) overflow = true;
  }
  if (underscores && !underscoresOK(s0)) return fail(numError(fn, s0, errSyntax()));
  if (overflow) return fail(numError(fn, s0, errRange()));
  return n;
}

Result<int64_t> parseInt(std::string_view s0, int base, int bitSize) {
  const char* fn = "ParseInt";
  if (s0.empty()) return fail(numError(fn, s0, errSyntax()));
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUint(s, base, bitSize);
  if (!u) {
    if (is(u.error(), errRange())) return fail(numError(fn, s0, errRange()));
    return fail(numError(fn, s0, errSyntax()));
  }
  if (bitSize == 0) bitSize = 64;
  uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && *u >= cutoff) return fail(numError(fn, s0, errRange()));
  if (neg && *u > cutoff) return fail(numError(fn, s0, errRange()));
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<double> parseFloat(std::string_view s0) {
  const char* fn = "ParseFloat";
  std::string s(s0);
  std::string lower;
  for (char c : s) lower += static_cast<char>(c | 0x20);
  std::string body = lower;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  if (s.empty() || s.find_first_not_of("0123456789+-.eE_xXpPabcdefABCDEF") != std::string::npos)
    return fail(numError(fn, s0, errSyntax()));
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size() || clean.empty()) return fail(numError(fn, s0, errSyntax()));
  if (errno == ERANGE && std::isinf(v)) return fail(numError(fn, s0, errRange()));
  return v;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return fail(numError("ParseBool", s, errSyntax()));
}

Result<Duration> parseDuration(std::string_view s0) {
  auto bad = [&] { return fail(errorf("time: invalid duration %s", quote(s0))); };
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return bad();
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) return fail(errorf("time: missing unit in duration %s", quote(s0)));
    long double mul;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mul = 1e3L;
    else if (unit == "ms") mul = 1e6L;
    else if (unit == "s") mul = 1e9L;
    else if (unit == "m") mul = 60e9L;
    else if (unit == "h") mul = 3600e9L;
    else return fail(errorf("time: unknown unit %s in duration %s", quote(unit), quote(s0)));
    total += v * mul;
    if (total > 9223372036854775807.0L) return bad();
    s.remove_prefix(j);
  }
  auto ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

}  // namespace lumarin
