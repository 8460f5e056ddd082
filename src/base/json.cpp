#include "base/json.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"

namespace lumarin {

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 15];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, w] = utf8Decode(s.substr(i));
    if (r == kRuneError && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += s.substr(i, w);
    }
    i += w;
  }
  out += '"';
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

std::string jsonFloat(double f) {
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // Go writes the exponent without padding: 1e-7, 1e+21.
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    s = mant + "e" + sign + digits;
  }
  return s;
}

namespace {

template <class J>
Error encode(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return {};
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: {
      double f = v.template get<double>();
      if (std::isnan(f) || std::isinf(f))
        return Error::make("json: unsupported value: " + formatFloatShortest(f));
      out += jsonFloat(f);
      return {};
    }
    case nlohmann::json::value_t::string: appendJSONString(out, v.template get_ref<const std::string&>()); return {};
    case nlohmann::json::value_t::binary: out += "null"; return {};
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (Error err = encode(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, it.key());
        out += ':';
        if (Error err = encode(out, it.value())) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> goJSON(const nlohmann::json& v) {
  std::string out;
  if (Error e = encode(out, v)) return fail(e);
  return out;
}

Result<std::string> goJSON(const nlohmann::ordered_json& v) {
  std::string out;
  if (Error e = encode(out, v)) return fail(e);
  return out;
}

}  // namespace lumarin
