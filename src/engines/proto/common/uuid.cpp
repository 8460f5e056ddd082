#include "engines/proto/common/uuid.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace lumarin::proto {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with or without the four dashes of the canonical form.
bool parseHex(std::string_view s, Uuid& out) {
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  } else if (s.size() != 32) {
    return false;
  }
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    int v = hexValue(s[i]);
    if (v < 0) return false;
    if (n % 2 == 0)
      out.bytes[n / 2] = static_cast<uint8_t>(v << 4);
    else
      out.bytes[n / 2] |= static_cast<uint8_t>(v);
    ++n;
  }
  return n == 32;
}

}  // namespace

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 15]);
  }
  return s;
}

Result<Uuid> parseUuid(std::string_view text) {
  Uuid id;
  if (parseHex(text, id)) return id;
  if (text.empty() || text.size() > 30)
    return fail(errorf("invalid user id: not a UUID, and %d bytes is outside 1-30 for a name", text.size()));
  // Version 5: SHA-1 of the (nil) namespace followed by the name.
  std::vector<uint8_t> in(16, 0);
  in.insert(in.end(), text.begin(), text.end());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  std::copy_n(digest, 16, id.bytes.begin());
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x50);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace lumarin::proto
