#include "lumarin/config/xray/notes.h"

#include "base/format.h"
#include "base/utf8.h"
#include "lumarin/config/xray/json_fold.h"

namespace lumarin::config {

std::string servedText(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = utf8Decode(s.substr(i));
    if (r == kRuneError && w == 1) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (isPrintRune(r)) {
      out += s.substr(i, w);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80)
            out += format("\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000)
            out += format("\\u%04x", static_cast<unsigned>(r));
          else
            out += format("\\U%08x", static_cast<unsigned>(r));
      }
    }
    i += w;
  }
  return out;
}

std::string outboundTag(const Json& outbound) { return servedText(textOf(member(outbound, "tag"))); }

std::string outboundLabel(const Json& outbound, size_t index) {
  std::string tag = outboundTag(outbound);
  return tag.empty() ? format("#%d (untagged)", index) : tag;
}

std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

std::string firstSix(const std::vector<std::string>& names) {
  if (names.size() <= 6) return joinNames(names);
  return joinNames(std::vector<std::string>(names.begin(), names.begin() + 6));
}

std::string guardList(const std::vector<std::string>& names) {
  if (names.size() < 7) return joinNames(names);
  return firstSix(names) + format(", … (%d in all)", names.size());
}

bool xrayNoteForRouteLog(std::string_view note) { return note.substr(0, 12) != "routing has "; }

}  // namespace lumarin::config
