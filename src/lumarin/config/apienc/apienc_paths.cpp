#include "lumarin/config/apienc/apienc_paths.h"

#include <array>

#include "base/url.h"
#include "base/utf8.h"

namespace lumarin::apienc {

namespace {

constexpr std::array<std::string_view, 3> kBrandWords = {"kwu", "fenlo", "zelqa"};

// The segment lower-cased as Unicode lower-cases it, when that gives ASCII
// text. Only the Kelvin sign (U+212A) lower-cases to an ASCII letter of a
// brand word ("k"), so it is the one non-ASCII rune that can match.
std::optional<std::string> asciiLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    auto [r, w] = utf8Decode(s.substr(i));
    if (r != 0x212A || w != 3) return std::nullopt;
    out += 'k';
    i += w;
  }
  return out;
}

bool isBrandWord(std::string_view seg) {
  auto lower = asciiLower(seg);
  if (!lower) return false;
  for (auto w : kBrandWords)
    if (*lower == w) return true;
  return false;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A whole UUID in the 8-4-4-4-12 hexadecimal form, letters in either case.
bool isKeySegment(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> apiEncBrandSegs(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segs;
  for (;;) {
    size_t slash = path.find('/');
    segs.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segs.size() < 2 || !isBrandWord(segs.front())) return std::nullopt;
  return segs;
}

BareKey apiEncBareKey(std::string_view path) {
  auto segs = apiEncBrandSegs(path);
  if (!segs) return {};
  if (isKeySegment(segs->back())) return {segs->back(), true};
  for (size_t i = 1; i < segs->size(); ++i)
    if (isKeySegment((*segs)[i])) return {"", true};
  return {};
}

bool apiEncSoftPath(std::string_view path) {
  return path.starts_with("/app/v1/user/notification") || path.starts_with("/app/v1/sync/available-locations") ||
         path.starts_with("/app/v1/health");
}

bool apiEncIsOurPath(std::string_view path) {
  if (path == "/ping") return false;
  if (path.starts_with("/app/v1/server/16kb")) return false;
  if (path.starts_with("/app/v1/qr/")) return false;
  if (path.starts_with("/app/v1/")) return true;
  if (apiEncBareKey(path).found) return true;
  // A brand path with a long second segment: an account link in a form other
  // than a UUID.
  auto segs = apiEncBrandSegs(path);
  return segs && segs->size() == 2 && (*segs)[1].size() > 15;
}

bool APIEncIsOurAPI(std::string_view url) {
  auto u = parseUrl(url);
  return u && apiEncIsOurPath(u->path);
}

}  // namespace lumarin::apienc
