#include "base/base64.h"

#include <array>

namespace lumarin::base64 {

namespace {

const char* alphabet(Encoding e) {
  return (e == Encoding::URL || e == Encoding::RawURL)
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
bool padded(Encoding e) { return e == Encoding::Std || e == Encoding::URL; }

Error corrupt(size_t at) { return Error::make("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string encode(std::string_view data, Encoding enc) {
  const char* a = alphabet(enc);
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rem = data.size() - i;
  if (rem > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rem == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rem == 2) out += a[v >> 6 & 63];
    if (padded(enc)) out.append(rem == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<std::string> decode(std::string_view src, Encoding enc) {
  std::array<int, 256> map;
  map.fill(-1);
  const char* a = alphabet(enc);
  for (int k = 0; k < 64; ++k) map[static_cast<uint8_t>(a[k])] = k;
  const bool pad = padded(enc);
  std::string out;
  size_t si = 0;
  for (;;) {
    int quantum[4];
    size_t j = 0;
    for (; j < 4; ++j) {
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || pad) return fail(corrupt(si - j));
        break;
      }
      char in = src[si++];
      int v = map[static_cast<uint8_t>(in)];
      if (v >= 0) {
        quantum[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (!pad || in != '=') return fail(corrupt(si - 1));
      // Padding ends the input.
      if (j == 0 || j == 1) return fail(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return fail(corrupt(src.size()));
        if (src[si] != '=') return fail(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si < src.size()) return fail(corrupt(si));
      break;
    }
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 6 | static_cast<uint32_t>(k < j ? quantum[k] : 0);
    out += static_cast<char>(v >> 16);
    if (j >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (j >= 4) out += static_cast<char>(v & 0xFF);
    if (j < 4) return out;
  }
}

}  // namespace lumarin::base64
