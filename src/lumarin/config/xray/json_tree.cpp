#include "lumarin/config/xray/json_tree.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace lumarin::config {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a syntax error names the offending byte: the byte taken as a code
// point, quoted with single quotes.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  utf8Append(s, c);
  std::string q = quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Parser {
 public:
  // A decoder of one value from a stream says "unexpected EOF" wherever the
  // input ends early; a whole-text decode reads the end as a space, so a cut
  // number or literal is a syntax error there.
  Parser(std::string_view s, const char* eofText) : s_(s), eofText_(eofText), wholeText_(eofText != kDecoderEOF) {}

  // Parses one value into root; returns the offset just past it.
  Result<size_t> parse(Json& root) {
    struct Frame {
      Json* container;
      std::string key;
    };
    enum class State { Value, KeyOrEnd, Key, Colon, ObjNext, ElemOrEnd, ArrNext };
    std::vector<Frame> stack;
    State st = State::Value;

    skipSpace();
    if (i_ >= s_.size()) return fail(Error::make(wholeText_ ? eofText_ : "EOF"));

    for (;;) {
      if (st != State::Value) skipSpace();
      if (i_ >= s_.size()) return fail(Error::make(eofText_));
      char c = s_[i_];
      bool valueDone = false;
      switch (st) {
        case State::Value: {
          skipSpace();
          if (i_ >= s_.size()) return fail(Error::make(eofText_));
          c = s_[i_];
          Json* target = &root;
          if (!stack.empty()) {
            Json& top = *stack.back().container;
            if (top.is_object()) {
              target = &top[stack.back().key];
            } else {
              top.push_back(nullptr);
              target = &top.back();
            }
          }
          if (c == '{' || c == '[') {
            if (stack.size() + 1 > static_cast<size_t>(kJSONMaxDepth)) return fail(syntax(c, "exceeded max depth"));
            *target = c == '{' ? Json::object() : Json::array();
            stack.push_back(Frame{target, {}});
            ++i_;
            st = c == '{' ? State::KeyOrEnd : State::ElemOrEnd;
            break;
          }
          if (Error e = scalar(*target)) return fail(e);
          valueDone = true;
          break;
        }
        case State::KeyOrEnd:
        case State::Key:
          if (c == '}' && st == State::KeyOrEnd) {
            ++i_;
            stack.pop_back();
            valueDone = true;
            break;
          }
          if (c != '"') return fail(syntax(c, "looking for beginning of object key string"));
          {
            auto k = string();
            if (!k) return fail(k.error());
            stack.back().key = std::move(*k);
          }
          st = State::Colon;
          break;
        case State::Colon:
          if (c != ':') return fail(syntax(c, "after object key"));
          ++i_;
          st = State::Value;
          break;
        case State::ObjNext:
          if (c == ',') {
            ++i_;
            st = State::Key;
          } else if (c == '}') {
            ++i_;
            stack.pop_back();
            valueDone = true;
          } else {
            return fail(syntax(c, "after object key:value pair"));
          }
          break;
        case State::ElemOrEnd:
          if (c == ']') {
            ++i_;
            stack.pop_back();
            valueDone = true;
          } else {
            st = State::Value;
          }
          break;
        case State::ArrNext:
          if (c == ',') {
            ++i_;
            st = State::Value;
          } else if (c == ']') {
            ++i_;
            stack.pop_back();
            valueDone = true;
          } else {
            return fail(syntax(c, "after array element"));
          }
          break;
      }
      if (valueDone) {
        if (stack.empty()) return i_;
        st = stack.back().container->is_object() ? State::ObjNext : State::ArrNext;
      }
    }
  }

  const Error& rangeError() const { return rangeErr_; }

  static constexpr const char* kDecoderEOF = "unexpected EOF";

 private:
  void skipSpace() {
    while (i_ < s_.size() && isJSONSpace(s_[i_])) ++i_;
  }

  Error syntax(char c, const char* context) const {
    return Error::make("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " + context);
  }

  Error scalar(Json& out) {
    char c = s_[i_];
    if (c == '"') {
      auto s = string();
      if (!s) return s.error();
      out = std::move(*s);
      return {};
    }
    if (c == '-' || isDigit(c)) return number(out);
    if (c == 't') return literal("true", Json(true), out);
    if (c == 'f') return literal("false", Json(false), out);
    if (c == 'n') return literal("null", Json(nullptr), out);
    return syntax(c, "looking for beginning of value");
  }

  Error literal(std::string_view word, Json value, Json& out) {
    for (size_t k = 1; k < word.size(); ++k) {
      char got = i_ + k < s_.size() ? s_[i_ + k] : ' ';
      if (i_ + k >= s_.size() && !wholeText_) return Error::make(eofText_);
      if (got != word[k]) return syntax(got, format("in literal %s (expecting %s)", word, quoteChar(word[k])).c_str());
    }
    i_ += word.size();
    out = std::move(value);
    return {};
  }

  Error number(Json& out) {
    size_t start = i_;
    auto at = [&](size_t k) -> int { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : -1; };
    size_t k = i_;
    if (s_[k] == '-') {
      ++k;
      if (at(k) < 0) return cutNumber("in numeric literal");
      if (!isDigit(static_cast<char>(at(k)))) return syntax(s_[k], "in numeric literal");
    }
    if (s_[k] == '0') {
      ++k;
    } else {
      while (at(k) >= 0 && isDigit(static_cast<char>(at(k)))) ++k;
    }
    if (at(k) == '.') {
      ++k;
      if (at(k) < 0) return cutNumber("after decimal point in numeric literal");
      if (!isDigit(static_cast<char>(at(k)))) return syntax(s_[k], "after decimal point in numeric literal");
      while (at(k) >= 0 && isDigit(static_cast<char>(at(k)))) ++k;
    }
    if (at(k) == 'e' || at(k) == 'E') {
      ++k;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (at(k) < 0) return cutNumber("in exponent of numeric literal");
      if (!isDigit(static_cast<char>(at(k)))) return syntax(s_[k], "in exponent of numeric literal");
      while (at(k) >= 0 && isDigit(static_cast<char>(at(k)))) ++k;
    }
    i_ = k;
    std::string_view lit = s_.substr(start, k - start);
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero (or a subnormal); overflow is an error.
      std::string copy(lit);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) {
        if (!rangeErr_)
          rangeErr_ = Error::make(format("json: cannot unmarshal number %s into Go value of type float64", lit));
        d = 0;
      }
    }
    out = d;
    return {};
  }

  Error cutNumber(const char* context) const { return wholeText_ ? syntax(' ', context) : Error::make(eofText_); }

  // A string literal starting at the opening quote, decoded.
  Result<std::string> string() {
    size_t k = i_ + 1;
    // Validate first, so the decoded form is built from a known-good span.
    for (;;) {
      if (k >= s_.size()) return fail(Error::make(eofText_));
      auto c = static_cast<unsigned char>(s_[k]);
      if (c == '"') break;
      if (c == '\\') {
        if (k + 1 >= s_.size()) return fail(Error::make(eofText_));
        char e = s_[k + 1];
        if (e == 'u') {
          for (size_t h = 0; h < 4; ++h) {
            if (k + 2 + h >= s_.size()) return fail(Error::make(eofText_));
            if (hexValue(s_[k + 2 + h]) < 0) return fail(syntax(s_[k + 2 + h], "in \\u hexadecimal character escape"));
          }
          k += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return fail(syntax(e, "in string escape code"));
        k += 2;
        continue;
      }
      if (c < 0x20) return fail(syntax(static_cast<char>(c), "in string literal"));
      ++k;
    }
    std::string_view body = s_.substr(i_ + 1, k - i_ - 1);
    i_ = k + 1;
    std::string out;
    out.reserve(body.size());
    auto u4 = [&](size_t p) -> int {
      if (p + 6 > body.size() || body[p] != '\\' || body[p + 1] != 'u') return -1;
      int v = 0;
      for (size_t h = 0; h < 4; ++h) v = v * 16 + hexValue(body[p + 2 + h]);
      return v;
    };
    for (size_t p = 0; p < body.size();) {
      auto c = static_cast<unsigned char>(body[p]);
      if (c == '\\') {
        char e = body[p + 1];
        if (e == 'u') {
          char32_t r = static_cast<char32_t>(u4(p));
          p += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            int r2 = u4(p);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              p += 6;
            } else {
              r = kRuneError;
            }
          }
          utf8Append(out, r);
          continue;
        }
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            out += e;
        }
        p += 2;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++p;
        continue;
      }
      auto [r, w] = utf8Decode(body.substr(p));
      if (r == kRuneError && w == 1)
        utf8Append(out, kRuneError);
      else
        out += body.substr(p, w);
      p += w;
    }
    return out;
  }

  std::string_view s_;
  const char* eofText_;
  bool wholeText_;
  size_t i_ = 0;
  Error rangeErr_;
};

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

}  // namespace

Result<DecodedJSON> decodeJSONObjectPrefix(std::string_view text) {
  Parser p(text, Parser::kDecoderEOF);
  DecodedJSON out;
  auto end = p.parse(out.value);
  if (!end) return fail(end.error());
  out.consumed = *end;
  if (out.value.is_null()) out.value = Json::object();
  if (!out.value.is_object())
    return fail(Error::make(
        format("json: cannot unmarshal %s into Go value of type map[string]interface {}", kindName(out.value))));
  if (p.rangeError()) return fail(p.rangeError());
  return out;
}

Result<Json> decodeJSONValue(std::string_view text) {
  Parser p(text, "unexpected end of JSON input");
  Json v;
  auto end = p.parse(v);
  if (!end) return fail(end.error());
  size_t k = *end;
  while (k < text.size() && isJSONSpace(text[k])) ++k;
  if (k < text.size())
    return fail(
        Error::make("invalid character " + quoteChar(static_cast<unsigned char>(text[k])) + " after top-level value"));
  if (p.rangeError()) return fail(p.rangeError());
  return v;
}

Result<std::string> encodeJSON(const Json& v) { return goJSON(v); }

}  // namespace lumarin::config
