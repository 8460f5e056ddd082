#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace lumarin {

namespace {

struct PrintRange {
  char32_t lo, hi;
};
constexpr PrintRange kPrintRanges[] = {
#include "base/unicode_print_table.inc"
};

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(utf8RuneCount(body));
  if (sp.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zero padding goes after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string intText(bool neg, uint64_t mag, int base, bool upper, const Spec& sp) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  if (sp.sharp && base == 16) prefix = upper ? "0X" : "0x";
  if (sp.sharp && base == 8 && digits[0] != '0') prefix = "0";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

std::string hexBytes(std::string_view s, bool upper, const Spec& sp) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (i == 0 || sp.space)) out += upper ? "0X" : "0x";
    auto b = static_cast<unsigned char>(s[i]);
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::string floatSpecial(double f, const Spec& sp) {
  if (std::isnan(f)) return sp.plus ? "+NaN" : "NaN";
  if (f > 0) return "+Inf";
  return "-Inf";
}

std::string floatText(double f, char verb, const Spec& sp) {
  if (std::isnan(f) || std::isinf(f)) return floatSpecial(f, sp);
  std::string body;
  if ((verb == 'v' || verb == 'g') && sp.prec < 0) {
    body = formatFloatShortest(f);
  } else {
    char fmt[16];
    char v = verb == 'v' ? 'g' : verb;
    int prec = sp.prec < 0 ? 6 : sp.prec;
    std::snprintf(fmt, sizeof fmt, "%%.%d%c", prec, v);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, f);
    body = buf;
  }
  if (sp.plus && body[0] != '-') body.insert(0, "+");
  else if (sp.space && body[0] != '-') body.insert(0, " ");
  return body;
}

// The %v text of an argument.
std::string valueText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Float: return formatFloatShortest(a.f());
    case FmtArg::Kind::String:
    case FmtArg::Kind::Custom: return std::string(a.s());
    case FmtArg::Kind::Error: return a.err().text();
  }
  return {};
}

std::string badVerb(char verb, const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::Nil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + a.typeName() + "=" + valueText(a) + ")";
}

void formatOne(std::string& out, const Spec& sp, const FmtArg& a) {
  const char verb = sp.verb;
  using K = FmtArg::Kind;
  if (verb == 'T') {
    pad(out, a.typeName(), sp, false);
    return;
  }
  if (a.kind() == K::Nil) {
    if (verb == 'v') pad(out, "<nil>", sp, false);
    else out += badVerb(verb, a);
    return;
  }
  switch (a.kind()) {
    case K::Bool:
      if (verb == 'v' || verb == 't') return pad(out, a.i() ? "true" : "false", sp, false);
      break;
    case K::Int:
    case K::Uint: {
      bool neg = a.kind() == K::Int && a.i() < 0;
      uint64_t mag = a.kind() == K::Uint ? a.u() : (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()));
      switch (verb) {
        case 'v':
        case 'd': return pad(out, intText(neg, mag, 10, false, sp), sp, true);
        case 'x': return pad(out, intText(neg, mag, 16, false, sp), sp, true);
        case 'X': return pad(out, intText(neg, mag, 16, true, sp), sp, true);
        case 'o': return pad(out, intText(neg, mag, 8, false, sp), sp, true);
        case 'b': return pad(out, intText(neg, mag, 2, false, sp), sp, true);
        case 'c': {
          std::string s;
          utf8Append(s, static_cast<char32_t>(mag));
          return pad(out, s, sp, false);
        }
        case 'q': {
          std::string s;
          utf8Append(s, static_cast<char32_t>(mag));
          std::string q = quote(s);
          q.front() = '\'';
          q.back() = '\'';
          return pad(out, q, sp, false);
        }
        case 'f':
        case 'e':
        case 'g': break;
      }
      break;
    }
    case K::Float:
      switch (verb) {
        case 'v':
        case 'g':
        case 'e':
        case 'f':
        case 'E':
        case 'G': return pad(out, floatText(a.f(), verb, sp), sp, true);
      }
      break;
    case K::String:
    case K::Custom:
    case K::Error: {
      bool textual = a.kind() != K::Custom || a.isStringish();
      std::string text = valueText(a);
      if (verb == 'v' || verb == 'w' || (textual && verb == 's')) {
        if (sp.prec >= 0) text = std::string(utf8Prefix(text, static_cast<size_t>(sp.prec)));
        return pad(out, text, sp, false);
      }
      if (textual && verb == 'q') return pad(out, quote(text), sp, false);
      if (textual && (verb == 'x' || verb == 'X')) return pad(out, hexBytes(text, verb == 'X', sp), sp, false);
      break;
    }
    case K::Nil: break;
  }
  out += badVerb(verb, a);
}

}  // namespace

FmtArg FmtArg::custom(std::string typeName, std::string text, bool isString) {
  FmtArg a;
  a.kind_ = Kind::Custom;
  a.type_ = std::move(typeName);
  a.s_ = std::move(text);
  a.customString_ = isString;
  return a;
}

std::string vformat(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out += f.substr(i, j - i);
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    auto readNum = [&](int& dst) {
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 1000000) {
        n = n * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = n;
      return any;
    };
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (argi < args.size() && args[argi].kind() == FmtArg::Kind::Int) sp.width = static_cast<int>(args[argi].i());
      ++argi;
    } else {
      readNum(sp.width);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (!readNum(sp.prec)) sp.prec = 0;
    }
    // C length modifiers (%ld, %lld, %zu) are accepted for host messages.
    while (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'z' || f[i] == 'j')) ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (sp.verb == '@') sp.verb = 'v';  // host messages: an object's description
    if (sp.verb == 'i' || sp.verb == 'u') sp.verb = 'd';
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (sp.verb == 'w' && a.kind() == FmtArg::Kind::Error && !a.err()) {
      out += "%!w(<nil>)";
      continue;
    }
    if (sp.verb == 'w' && a.kind() != FmtArg::Kind::Error) {
      out += badVerb('w', a);
      continue;
    }
    formatOne(out, sp, a);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) out += "<nil>";
      else out += args[k].typeName() + "=" + valueText(args[k]);
    }
    out += ")";
  }
  return out;
}

Error verrorf(std::string_view f, const std::vector<FmtArg>& args) {
  std::string text = vformat(f, args);
  std::vector<Error> causes;
  // Collect the arguments consumed by %w verbs, in order.
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && std::string_view("-+# 0").find(f[i]) != std::string_view::npos) ++i;
    if (i < f.size() && f[i] == '*') {
      ++argi;
      ++i;
    }
    while (i < f.size() && ((f[i] >= '0' && f[i] <= '9') || f[i] == '.')) ++i;
    while (i < f.size() && (f[i] == 'l' || f[i] == 'h' || f[i] == 'z' || f[i] == 'j')) ++i;
    if (i >= f.size()) break;
    if (f[i] == '%') continue;
    if (f[i] == 'w' && argi < args.size() && args[argi].kind() == FmtArg::Kind::Error && args[argi].err())
      causes.push_back(args[argi].err());
    ++argi;
  }
  return Error::wrap(std::move(text), std::move(causes));
}

bool isPrintRune(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const PrintRange& pr) { return v < pr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8Decode(s.substr(i));
    if (width == 1 && r == kRuneError) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintRune(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    out += buf;
  }
  out += '"';
  return out;
}

std::string formatFloatShortest(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;  // position of the decimal point relative to the digits
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace lumarin
