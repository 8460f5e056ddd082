#include "lumarin/config/reconnect/trim_space.h"

#include "base/utf8.h"

namespace lumarin {

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8Decode(s.substr(i));
    if (!isSpaceRune(r)) {
      if (begin == s.size()) begin = i;
      end = i + width;
    }
    i += width;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

}  // namespace lumarin
