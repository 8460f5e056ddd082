#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/strconv.h"

namespace lumarin {
namespace {

TEST(Format, VerbsMatchGo) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {format("%v|%s|%d", "a", std::string("b"), 42), "a|b|42"},
      {format("%q", "tab\there \"q\" \\"), R"("tab\there \"q\" \\")"},
      {format("%t %v", true, false), "true false"},
      {format("%T %T %T %T", 1, "x", true, 1.5), "int string bool float64"},
      {format("%x %X %#x %05d %-4d|", 255, 255, 255, 42, 7), "ff FF 0xff 00042 7   |"},
      {format("%d", "abc"), "%!d(string=abc)"},
      {format("%s", 5), "%!s(int=5)"},
      {format("%d"), "%!d(MISSING)"},
      {format("x", 1, "y"), "x%!(EXTRA int=1, string=y)"},
      {format("%v %s", nullptr, nullptr), "<nil> %!s(<nil>)"},
      {format("100%%"), "100%"},
      {format("%.0f %.2f %f", 2.5, 3.14159, 1.0), "2 3.14 1.000000"},
      {format("%ld items", 12L), "12 items"},
      {format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {format("%.3s", "abcdef"), "abc"},
      {format("%x", "hi"), "6869"},
      {format("%c", 0x263A), "\xE2\x98\xBA"},
      {format("%v", Error::make("boom")), "boom"},
      {format("%w", "notanerror"), "%!w(string=notanerror)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, FloatsPrintLikeGoV) {
  std::pair<double, const char*> cases[] = {
      {1.0, "1"},          {1.5, "1.5"},      {100000.0, "100000"}, {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
      {1e21, "1e+21"},     {0.1, "0.1"},      {123456.0, "123456"},
  };
  for (auto [f, want] : cases) EXPECT_EQ(format("%v", f), want) << f;
  EXPECT_EQ(format("%v", std::nan("")), "NaN");
  EXPECT_EQ(format("%v", -HUGE_VAL), "-Inf");
}

TEST(Format, QuoteEscapesLikeStrconvQuote) {
  std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},        // printable non-ASCII stays
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},                         // invalid UTF-8 byte
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji is a symbol
      {"\xEF\xBF\xBE", R"("\ufffe")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // a format character
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},         // an encoded surrogate is invalid
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(Format, ErrorfWrapsEveryWVerb) {
  Error inner = Error::make("inner");
  Error other = Error::make("other");
  Error one = errorf("failed to create StreamEndpoint: %w", inner);
  EXPECT_EQ(one.text(), "failed to create StreamEndpoint: inner");
  EXPECT_TRUE(is(one, inner));
  EXPECT_TRUE(one.unwrap().sameAs(inner));

  Error two = errorf("%w: %w", inner, other);
  EXPECT_EQ(two.text(), "inner: other");
  EXPECT_TRUE(is(two, inner));
  EXPECT_TRUE(is(two, other));
  EXPECT_TRUE(two.unwrap().isNil());  // several causes: no single unwrap

  Error plain = errorf("text %v", inner);
  EXPECT_FALSE(is(plain, inner));  // %v keeps only the text
  EXPECT_EQ(errorf("nil cause: %w", Error{}).text(), "nil cause: %!w(<nil>)");
}

TEST(Strconv, GoErrorTexts) {
  EXPECT_EQ(parseUint("70000", 10, 16).error().text(), R"(strconv.ParseUint: parsing "70000": value out of range)");
  EXPECT_EQ(parseUint("8x", 10, 16).error().text(), R"(strconv.ParseUint: parsing "8x": invalid syntax)");
  EXPECT_EQ(parseUint("", 10, 16).error().text(), R"(strconv.ParseUint: parsing "": invalid syntax)");
  EXPECT_EQ(*parseUint("65535", 10, 16), 65535u);
  EXPECT_EQ(*parseInt("-0x1F", 0, 64), -31);
  EXPECT_EQ(*parseInt("0o17", 0, 64), 15);
  EXPECT_EQ(*parseInt("1_000", 0, 64), 1000);
  EXPECT_FALSE(parseInt("1__0", 0, 64));
  EXPECT_FALSE(parseInt("_1", 0, 64));
  EXPECT_EQ(parseInt("9223372036854775808", 10, 64).error().text(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(*parseInt("-9223372036854775808", 10, 64), INT64_MIN);
}

TEST(Strconv, DurationsParseAndPrintLikeGo) {
  std::pair<const char*, const char*> round[] = {
      {"24h", "24h0m0s"}, {"1h30m", "1h30m0s"}, {"30m", "30m0s"}, {"250ms", "250ms"},
      {"1.5s", "1.5s"},   {"0", "0s"},          {"2us", "2\xC2\xB5s"}, {"-3s", "-3s"},
  };
  for (auto [in, want] : round) {
    auto d = parseDuration(in);
    ASSERT_TRUE(d) << in;
    EXPECT_EQ(formatDuration(*d), want) << in;
  }
  EXPECT_EQ(parseDuration("abc").error().text(), R"(time: invalid duration "abc")");
  EXPECT_EQ(parseDuration("10").error().text(), R"(time: missing unit in duration "10")");
  EXPECT_EQ(parseDuration("3d").error().text(), R"(time: unknown unit "d" in duration "3d")");
}

}  // namespace
}  // namespace lumarin
