#include "engines/awg/signature.h"

#include <cctype>

#include "base/format.h"
#include "engines/awg/crypto.h"

namespace lumarin::awg {

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<SignaturePacket> SignaturePacket::parse(std::string_view text) {
  SignaturePacket p;
  p.text_ = std::string(text);
  size_t pos = 0;
  while (true) {
    size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return fail(errorf("unterminated tag at byte %d", int(open)));
    std::string_view body = text.substr(open + 1, close - open - 1);
    pos = close + 1;
    auto w = words(body);
    if (w.empty()) return fail(errorf("empty tag at byte %d", int(open)));
    std::string kind(w[0]);
    Item item;
    auto needArgs = [&](size_t n) -> Error {
      if (w.size() != n + 1) return errorf("tag <%s> takes %d argument(s)", kind, int(n));
      return {};
    };
    if (kind == "b") {
      if (Error e = needArgs(1)) return fail(e);
      std::string_view hex = w[1];
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      if (hex.empty() || hex.size() % 2 != 0)
        return fail(errorf("tag <b>: %q is not an even number of hex digits", std::string(w[1])));
      if (hex.size() / 2 > kMaxSize) return fail(errorf("tag <b> is longer than %d bytes", int(kMaxSize)));
      item.op = Op::Bytes;
      for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return fail(errorf("tag <b>: %q is not hex", std::string(w[1])));
        item.bytes.push_back(uint8_t(hi << 4 | lo));
      }
      item.n = item.bytes.size();
    } else if (kind == "c" || kind == "t") {
      if (Error e = needArgs(0)) return fail(e);
      item.op = kind == "c" ? Op::Counter : Op::Time;
      item.n = 4;
    } else if (kind == "r" || kind == "rc" || kind == "rd" || kind == "dz") {
      if (Error e = needArgs(1)) return fail(e);
      uint64_t n = 0;
      for (char c : w[1]) {
        if (c < '0' || c > '9') return fail(errorf("tag <%s>: %q is not a length", kind, std::string(w[1])));
        n = n * 10 + uint64_t(c - '0');
        if (n > kMaxSize) return fail(errorf("tag <%s> is longer than %d bytes", kind, int(kMaxSize)));
      }
      item.op = kind == "r" ? Op::Random : kind == "rc" ? Op::RandomChars : kind == "rd" ? Op::RandomDigits : Op::Zeros;
      item.n = size_t(n);
    } else {
      return fail(errorf("unknown tag <%s>", kind));
    }
    p.size_ += item.n;
    if (p.size_ > kMaxSize) return fail(errorf("the packet is longer than %d bytes", int(kMaxSize)));
    p.ops_.push_back(std::move(item));
  }
  return p;
}

void SignaturePacket::generate(std::vector<uint8_t>& out, uint32_t counter, WallTime now) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const Item& it : ops_) {
    size_t at = out.size();
    switch (it.op) {
      case Op::Bytes:
        out.insert(out.end(), it.bytes.begin(), it.bytes.end());
        break;
      case Op::Counter:
      case Op::Time: {
        uint32_t v = counter;
        if (it.op == Op::Time)
          v = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
        out.push_back(uint8_t(v >> 24));
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
        break;
      }
      case Op::Random:
        out.resize(at + it.n);
        randomBytes(std::span(out).subspan(at, it.n));
        break;
      case Op::RandomChars:
        for (size_t i = 0; i < it.n; ++i) out.push_back(uint8_t(kLetters[randomBetween(0, 51)]));
        break;
      case Op::RandomDigits:
        for (size_t i = 0; i < it.n; ++i) out.push_back(uint8_t('0' + randomBetween(0, 9)));
        break;
      case Op::Zeros:
        out.resize(at + it.n, 0);
        break;
    }
  }
}

}  // namespace lumarin::awg
