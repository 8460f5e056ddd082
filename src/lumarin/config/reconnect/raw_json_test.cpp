#include "lumarin/config/reconnect/raw_json.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarin {
namespace {

TEST(RawJson, SyntaxErrorsReadAsGoReportsThem) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  {\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals}", "invalid character '}' in literal false (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = scanJSON(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  EXPECT_TRUE(scanJSON(std::string(10000, '[') + std::string(10000, ']')));
}

TEST(RawJson, MembersKeepTheirExactTokens) {
  auto v = scanJSON(" {\"a\" : 1.0 , \"b\":\"x\\\"y\", \"c\":[1, {\"d\":\"]}\"}] ,\"e\":null,\"k\\u00e9\":true} \n");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind, JsonKind::Object);
  auto m = jsonObjectMembers(*v);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].first, "a");
  EXPECT_EQ(m[0].second.raw, "1.0");
  EXPECT_EQ(m[0].second.kind, JsonKind::Number);
  EXPECT_EQ(m[1].second.raw, "\"x\\\"y\"");
  EXPECT_EQ(jsonStringValue(m[1].second), "x\"y");
  EXPECT_EQ(m[2].second.raw, "[1, {\"d\":\"]}\"}]");
  auto elems = jsonArrayElements(m[2].second);
  ASSERT_EQ(elems.size(), 2u);
  EXPECT_EQ(elems[1].kind, JsonKind::Object);
  EXPECT_EQ(jsonObjectMembers(elems[1])[0].second.raw, "\"]}\"");
  EXPECT_EQ(m[3].second.kind, JsonKind::Null);
  EXPECT_EQ(m[4].first, "k\xC3\xA9");
  EXPECT_EQ(m[4].second.kind, JsonKind::Bool);
  EXPECT_TRUE(jsonObjectMembers(*scanJSON("{ }")).empty());
  EXPECT_TRUE(jsonArrayElements(*scanJSON("[ ]")).empty());
}

TEST(RawJson, StringsDecodeAsGoDecodesThem) {
  struct Case {
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t")", "\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},  // lone high surrogate
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                           // high surrogate before a non-surrogate
      {R"("\udc00")", "\xEF\xBF\xBD"},                 // lone low surrogate
      {"\"a\xff\xc3\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid UTF-8 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDecodeString(c.token), c.want) << c.token;
  EXPECT_FALSE(jsonDecodeString("5"));
  EXPECT_FALSE(jsonDecodeString("\"a"));
}

}  // namespace
}  // namespace lumarin
