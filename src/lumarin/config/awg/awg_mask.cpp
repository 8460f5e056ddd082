#include "lumarin/config/awg/awg_mask.h"

#include <array>
#include <cstddef>
#include <functional>

namespace lumarin::config {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

constexpr std::array<std::string_view, 16> kMaskedKeys = {"jmin", "jmax", "jc", "s1", "s2", "s3", "s4", "h1",
                                                          "h2",   "h3",   "h4", "i1", "i2", "i3", "i4", "i5"};

bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithAt(std::string_view s, size_t pos, std::string_view what, bool foldCase) {
  if (s.size() - pos < what.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (foldCase ? lower(s[pos + i]) != lower(what[i]) : s[pos + i] != what[i]) return false;
  return true;
}

// The length of a masked key at pos (one of keys), or 0.
size_t keyAt(std::string_view s, size_t pos, bool foldCase, bool signaturesOnly) {
  for (std::string_view k : kMaskedKeys) {
    if (signaturesOnly && k[0] != 'i') continue;
    if (startsWithAt(s, pos, k, foldCase)) return k.size();
  }
  return 0;
}

bool wordStart(std::string_view s, size_t pos) { return pos == 0 || !isWordChar(s[pos - 1]); }

// The length of a double-quoted text with backslash escapes at pos, or 0.
size_t quotedAt(std::string_view s, size_t pos) {
  if (pos >= s.size() || s[pos] != '"') return 0;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '"') return i + 1 - pos;
  }
  return 0;
}

size_t digitsAt(std::string_view s, size_t pos) {
  size_t i = pos;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i - pos;
}

// Rewrites s left to right: at each position, match returns the length of
// the text it consumed (0 for no match) after appending its replacement.
std::string rewrite(std::string_view s, const std::function<size_t(std::string_view, size_t, std::string&)>& match) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = match(s, i, out)) {
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// key=value, value a quoted text or -?digits.
size_t maskAssignment(std::string_view s, size_t pos, std::string& out) {
  if (!wordStart(s, pos)) return 0;
  size_t k = keyAt(s, pos, false, false);
  if (!k || pos + k >= s.size() || s[pos + k] != '=') return 0;
  size_t v = pos + k + 1;
  size_t n = quotedAt(s, v);
  if (!n) {
    size_t sign = (v < s.size() && s[v] == '-') ? 1 : 0;
    size_t d = digitsAt(s, v + sign);
    if (!d) return 0;
    n = sign + d;
  }
  out.append(s.substr(pos, k + 1));
  out.append(kEllipsis);
  return k + 1 + n;
}

size_t maskMessageBytes(std::string_view s, size_t pos, std::string& out) {
  constexpr std::string_view kLead = "message bytes = ";
  if (!startsWithAt(s, pos, kLead, false)) return 0;
  size_t d = digitsAt(s, pos + kLead.size());
  if (!d) return 0;
  out.append(kLead);
  out.append(kEllipsis);
  return kLead.size() + d;
}

// i1: <tag>, the tag on one line.
size_t maskSignatureTag(std::string_view s, size_t pos, std::string& out) {
  if (!wordStart(s, pos)) return 0;
  size_t k = keyAt(s, pos, false, true);
  if (!k || !startsWithAt(s, pos + k, ": <", false)) return 0;
  size_t open = pos + k + 2;
  size_t close = s.find_first_of(">\n", open + 1);
  if (close == std::string_view::npos || s[close] != '>') return 0;
  out.append(s.substr(pos, k));
  out.append(": <");
  out.append(kEllipsis);
  out.append(">");
  return close + 1 - pos;
}

// failed to parse <key>: "..." in any letter case.
size_t maskParseFailure(std::string_view s, size_t pos, std::string& out) {
  constexpr std::string_view kLead = "failed to parse ";
  if (!startsWithAt(s, pos, kLead, true)) return 0;
  size_t k = keyAt(s, pos + kLead.size(), true, false);
  if (!k) return 0;
  size_t colon = pos + kLead.size() + k;
  if (!startsWithAt(s, colon, ": ", false)) return 0;
  size_t q = quotedAt(s, colon + 2);
  if (!q) return 0;
  out.append(s.substr(pos, colon + 2 - pos));
  out.append("\"");
  out.append(kEllipsis);
  out.append("\"");
  return colon + 2 + q - pos;
}

}  // namespace

std::string awgMaskText(std::string_view text) {
  std::string s = rewrite(text, maskAssignment);
  s = rewrite(s, maskMessageBytes);
  s = rewrite(s, maskSignatureTag);
  return rewrite(s, maskParseFailure);
}

Error awgMaskErr(const Error& err) {
  if (!err) return err;
  return Error::wrap(awgMaskText(err.text()), {err});
}

}  // namespace lumarin::config
