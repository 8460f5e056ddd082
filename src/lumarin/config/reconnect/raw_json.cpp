#include "lumarin/config/reconnect/raw_json.h"

#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"

namespace lumarin {

namespace {

constexpr size_t kMaxNesting = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as Go's JSON errors show it: 'x', '\'', '"', '\n', '\u0080'. A byte
// of 0x80 and above is shown as the code point of the same number.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  utf8Append(one, c);
  std::string q = quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The scanner: one state per position inside a value, a stack of open
// containers, fed one byte at a time. A byte that ends a number or a literal
// is handed on to the state that follows it.
class Scanner {
 public:
  // Feeds one byte; false once an error is set.
  bool step(char ch) {
    auto c = static_cast<unsigned char>(ch);
    for (;;) {
      switch (state_) {
        case S::BeginValue:
          if (isJsonSpace(ch)) return true;
          switch (ch) {
            case '{':
              return push(Container::ObjectKey, c, S::BeginKeyOrEmpty);
            case '[':
              return push(Container::Array, c, S::BeginValueOrEmpty);
            case '"':
              state_ = S::InString;
              return true;
            case '-':
              state_ = S::Neg;
              return true;
            case '0':
              state_ = S::Zero;
              return true;
            case 't':
              state_ = S::T;
              return true;
            case 'f':
              state_ = S::F;
              return true;
            case 'n':
              state_ = S::N;
              return true;
            default:
              break;
          }
          if (ch >= '1' && ch <= '9') {
            state_ = S::Digits;
            return true;
          }
          return error(c, "looking for beginning of value");
        case S::BeginValueOrEmpty:
          if (isJsonSpace(ch)) return true;
          if (ch == ']') {
            state_ = S::EndValue;
            continue;
          }
          state_ = S::BeginValue;
          continue;
        case S::BeginKeyOrEmpty:
          if (isJsonSpace(ch)) return true;
          if (ch == '}') {
            stack_.back() = Container::ObjectValue;
            state_ = S::EndValue;
            continue;
          }
          state_ = S::BeginKey;
          continue;
        case S::BeginKey:
          if (isJsonSpace(ch)) return true;
          if (ch == '"') {
            state_ = S::InString;
            return true;
          }
          return error(c, "looking for beginning of object key string");
        case S::InString:
          if (ch == '"') {
            state_ = S::EndValue;
            return true;
          }
          if (ch == '\\') {
            state_ = S::InStringEsc;
            return true;
          }
          if (c < 0x20) return error(c, "in string literal");
          return true;
        case S::InStringEsc:
          switch (ch) {
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case '\\':
            case '/':
            case '"':
              state_ = S::InString;
              return true;
            case 'u':
              state_ = S::EscU;
              hexLeft_ = 4;
              return true;
            default:
              return error(c, "in string escape code");
          }
        case S::EscU:
          if (!isHex(ch)) return error(c, "in \\u hexadecimal character escape");
          if (--hexLeft_ == 0) state_ = S::InString;
          return true;
        case S::Neg:
          if (ch == '0') {
            state_ = S::Zero;
            return true;
          }
          if (ch >= '1' && ch <= '9') {
            state_ = S::Digits;
            return true;
          }
          return error(c, "in numeric literal");
        case S::Digits:
          if (isDigit(ch)) return true;
          state_ = S::Zero;
          continue;
        case S::Zero:
          if (ch == '.') {
            state_ = S::Dot;
            return true;
          }
          if (ch == 'e' || ch == 'E') {
            state_ = S::E;
            return true;
          }
          state_ = S::EndValue;
          continue;
        case S::Dot:
          if (isDigit(ch)) {
            state_ = S::DotDigits;
            return true;
          }
          return error(c, "after decimal point in numeric literal");
        case S::DotDigits:
          if (isDigit(ch)) return true;
          if (ch == 'e' || ch == 'E') {
            state_ = S::E;
            return true;
          }
          state_ = S::EndValue;
          continue;
        case S::E:
          if (ch == '+' || ch == '-') {
            state_ = S::ESign;
            return true;
          }
          state_ = S::ESign;
          continue;
        case S::ESign:
          if (isDigit(ch)) {
            state_ = S::EDigits;
            return true;
          }
          return error(c, "in exponent of numeric literal");
        case S::EDigits:
          if (isDigit(ch)) return true;
          state_ = S::EndValue;
          continue;
        case S::T:
          return literal(c, 'r', S::Tr, "in literal true (expecting 'r')");
        case S::Tr:
          return literal(c, 'u', S::Tru, "in literal true (expecting 'u')");
        case S::Tru:
          return literal(c, 'e', S::EndValue, "in literal true (expecting 'e')");
        case S::F:
          return literal(c, 'a', S::Fa, "in literal false (expecting 'a')");
        case S::Fa:
          return literal(c, 'l', S::Fal, "in literal false (expecting 'l')");
        case S::Fal:
          return literal(c, 's', S::Fals, "in literal false (expecting 's')");
        case S::Fals:
          return literal(c, 'e', S::EndValue, "in literal false (expecting 'e')");
        case S::N:
          return literal(c, 'u', S::Nu, "in literal null (expecting 'u')");
        case S::Nu:
          return literal(c, 'l', S::Nul, "in literal null (expecting 'l')");
        case S::Nul:
          return literal(c, 'l', S::EndValue, "in literal null (expecting 'l')");
        case S::EndValue:
          if (stack_.empty()) {
            state_ = S::EndTop;
            continue;
          }
          if (isJsonSpace(ch)) return true;
          switch (stack_.back()) {
            case Container::ObjectKey:
              if (ch == ':') {
                stack_.back() = Container::ObjectValue;
                state_ = S::BeginValue;
                return true;
              }
              return error(c, "after object key");
            case Container::ObjectValue:
              if (ch == ',') {
                stack_.back() = Container::ObjectKey;
                state_ = S::BeginKey;
                return true;
              }
              if (ch == '}') return pop();
              return error(c, "after object key:value pair");
            case Container::Array:
              if (ch == ',') {
                state_ = S::BeginValue;
                return true;
              }
              if (ch == ']') return pop();
              return error(c, "after array element");
          }
          return error(c, "");
        case S::EndTop:
          if (!isJsonSpace(ch)) return error(c, "after top-level value");
          return true;
        case S::Failed:
          return false;
      }
    }
  }

  // The end of input: complete only after one whole top-level value.
  Error finish() {
    if (err_) return err_;
    if (state_ == S::EndTop) return {};
    // Like a trailing space: ends a number, or shows what a literal expected.
    step(' ');
    if (state_ == S::EndTop) return {};
    if (!err_) err_ = Error::make("unexpected end of JSON input");
    return err_;
  }

 private:
  enum class S {
    BeginValue,
    BeginValueOrEmpty,
    BeginKeyOrEmpty,
    BeginKey,
    InString,
    InStringEsc,
    EscU,
    Neg,
    Zero,
    Digits,
    Dot,
    DotDigits,
    E,
    ESign,
    EDigits,
    T,
    Tr,
    Tru,
    F,
    Fa,
    Fal,
    Fals,
    N,
    Nu,
    Nul,
    EndValue,
    EndTop,
    Failed,
  };
  enum class Container : uint8_t { ObjectKey, ObjectValue, Array };

  bool error(unsigned char c, std::string_view context) {
    state_ = S::Failed;
    err_ = Error::make("invalid character " + quoteChar(c) + " " + std::string(context));
    return false;
  }
  bool literal(unsigned char c, char want, S next, std::string_view context) {
    if (c != static_cast<unsigned char>(want)) return error(c, context);
    state_ = next;
    return true;
  }
  bool push(Container k, unsigned char c, S next) {
    stack_.push_back(k);
    if (stack_.size() > kMaxNesting) return error(c, "exceeded max depth");
    state_ = next;
    return true;
  }
  bool pop() {
    stack_.pop_back();
    state_ = stack_.empty() ? S::EndTop : S::EndValue;
    return true;
  }

  S state_ = S::BeginValue;
  int hexLeft_ = 0;
  std::vector<Container> stack_;
  Error err_;
};

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// The end of the valid string token that begins at i (just past its quote).
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

JsonKind kindOf(char first) {
  switch (first) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case 'n':
      return JsonKind::Null;
    default:
      return JsonKind::Number;
  }
}

// The valid value that begins at i; i moves past it.
RawJsonValue takeValue(std::string_view s, size_t& i) {
  size_t start = i;
  JsonKind kind = kindOf(s[i]);
  switch (kind) {
    case JsonKind::String:
      i = skipString(s, i);
      break;
    case JsonKind::Object:
    case JsonKind::Array: {
      size_t depth = 0;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          i = skipString(s, i);
          continue;
        }
        ++i;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      break;
    }
    default:
      while (i < s.size() && !isJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
      break;
  }
  return {kind, s.substr(start, i - start)};
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of a \uXXXX escape at i, or -1.
int32_t escapeU(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return -1;
    v = v * 16 + hexValue(s[k]);
  }
  return v;
}

// Decodes the inside of a valid string token (between the quotes).
std::string unquoteBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\' && i + 1 < body.size()) {
      char e = body[i + 1];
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
        case 'u': {
          int32_t r = escapeU(body, i);
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int32_t lo = escapeU(body, i);
            if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
              utf8Append(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
              i += 6;
            } else {
              utf8Append(out, kRuneError);
            }
          } else {
            utf8Append(out, static_cast<char32_t>(r));
          }
          continue;
        }
        default:
          out += e;
          break;  // \" \\ \/
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [r, width] = utf8Decode(body.substr(i));
    if (r == kRuneError && width == 1) {
      utf8Append(out, kRuneError);
    } else {
      out.append(body.substr(i, width));
    }
    i += width;
  }
  return out;
}

}  // namespace

const char* jsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "bool";
    case JsonKind::Number:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
  }
  return "value";
}

Result<RawJsonValue> scanJSON(std::string_view text) {
  Scanner sc;
  for (char c : text) {
    if (!sc.step(c)) break;
  }
  if (Error e = sc.finish()) return fail(e);
  size_t b = skipSpace(text, 0);
  size_t e = text.size();
  while (e > b && isJsonSpace(text[e - 1])) --e;
  std::string_view raw = text.substr(b, e - b);
  return RawJsonValue{kindOf(raw.front()), raw};
}

std::vector<std::pair<std::string, RawJsonValue>> jsonObjectMembers(const RawJsonValue& object) {
  std::vector<std::pair<std::string, RawJsonValue>> out;
  if (object.kind != JsonKind::Object) return out;
  std::string_view s = object.raw;
  size_t i = skipSpace(s, 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = skipString(s, i);
    std::string key = unquoteBody(s.substr(i + 1, keyEnd - i - 2));
    i = skipSpace(s, keyEnd);
    i = skipSpace(s, i + 1);  // the colon
    RawJsonValue v = takeValue(s, i);
    out.emplace_back(std::move(key), v);
    i = skipSpace(s, i);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

std::vector<RawJsonValue> jsonArrayElements(const RawJsonValue& array) {
  std::vector<RawJsonValue> out;
  if (array.kind != JsonKind::Array) return out;
  std::string_view s = array.raw;
  size_t i = skipSpace(s, 1);
  while (i < s.size() && s[i] != ']') {
    out.push_back(takeValue(s, i));
    i = skipSpace(s, i);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

std::string jsonStringValue(const RawJsonValue& str) {
  if (str.kind != JsonKind::String || str.raw.size() < 2) return {};
  return unquoteBody(str.raw.substr(1, str.raw.size() - 2));
}

std::optional<std::string> jsonDecodeString(std::string_view token) {
  auto v = scanJSON(token);
  if (!v || v->kind != JsonKind::String) return std::nullopt;
  return jsonStringValue(*v);
}

}  // namespace lumarin
