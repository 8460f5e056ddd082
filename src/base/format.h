// Go-style formatting: the verbs %v %s %q %d %x %X %t %T %w %f %g %e %c and
// %%, with flags (- + # 0 space), width and precision, and C's length
// modifiers (%ld) accepted and ignored. Messages of the system are written
// with these verbs and compared byte for byte, so the output follows Go's
// fmt: %q is strconv.Quote, %T names Go types ("int", "string",
// "[]interface {}"), a bad verb prints "%!d(string=x)", a missing argument
// "%!d(MISSING)" and extra arguments "%!(EXTRA string=x)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace lumarin {

// A value as a formatting argument.
class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, Custom };

  FmtArg(std::nullptr_t) : kind_(Kind::Nil), type_("<nil>") {}
  FmtArg(bool b) : kind_(Kind::Bool), type_("bool"), i_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FmtArg(I v) : type_(intTypeName<I>()) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  FmtArg(char c) : kind_(Kind::Int), type_("int32"), i_(static_cast<unsigned char>(c)) {}
  FmtArg(double d) : kind_(Kind::Float), type_("float64"), f_(d) {}
  FmtArg(float d) : kind_(Kind::Float), type_("float32"), f_(d) {}
  FmtArg(std::string_view s) : kind_(Kind::String), type_("string"), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::String), type_("string"), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::String), type_("string"), s_(s ? s : "") {}
  FmtArg(const Error& e) : kind_(Kind::Error), type_("*errors.errorString"), s_(), err_(e) {}
  // A value that formats itself: its Go type name, its %v text, and whether
  // it is a string (so %q and %s apply to text).
  static FmtArg custom(std::string typeName, std::string text, bool isString = false);
  // Any type with an ADL-visible `FmtArg toFmtArg(const T&)`.
  template <class T>
    requires requires(const T& t) {
      { toFmtArg(t) } -> std::same_as<FmtArg>;
    }
  FmtArg(const T& v) : FmtArg(toFmtArg(v)) {}

  Kind kind() const { return kind_; }
  const std::string& typeName() const { return type_; }
  bool isStringish() const { return kind_ == Kind::String || (kind_ == Kind::Custom && customString_); }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  const Error& err() const { return err_; }

 private:
  FmtArg() = default;
  template <class I>
  static const char* intTypeName() {
    if constexpr (std::is_same_v<I, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<I, uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<I, uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<I, int8_t>) return "int8";
    else if constexpr (std::is_same_v<I, int16_t>) return "int16";
    else if constexpr (std::is_signed_v<I>) return "int";
    else return "uint64";
  }

  Kind kind_ = Kind::Nil;
  std::string type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;  // owned copy: arguments may be temporaries
  Error err_;
  bool customString_ = false;
};

// fmt.Sprintf. The %w verb formats like %v.
std::string vformat(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return vformat(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// fmt.Errorf: every %w argument that is an error becomes a cause of the result.
Error verrorf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return verrorf(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// strconv.Quote: a double-quoted Go string literal; printable characters
// stay, others are escaped; invalid UTF-8 bytes become \x escapes.
std::string quote(std::string_view s);

// strconv.FormatFloat(f, 'g', -1, 64) as %v prints it.
std::string formatFloatShortest(double f);

// Go's unicode.IsPrint.
bool isPrintRune(char32_t r);

}  // namespace lumarin
