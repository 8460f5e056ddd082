#include "lumarin/config/xray/json_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarin::config {
namespace {

TEST(JsonTree, SyntaxErrorsOfAWholeTextDecode) {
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
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto r = decodeJSONValue(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  EXPECT_TRUE(decodeJSONValue(std::string(10000, '[') + std::string(10000, ']')));
}

TEST(JsonTree, ObjectPrefixDecodeReadsOneObjectFromAStream) {
  struct Case {
    std::string text;
    std::string wantErr;  // empty: success
    size_t consumed;
  };
  const Case cases[] = {
      {"", "EOF", 0},
      {" \n\t", "EOF", 0},
      {"{\"a\":tru", "unexpected EOF", 0},
      {"{\"a\":", "unexpected EOF", 0},
      {"[1,2]", "json: cannot unmarshal array into Go value of type map[string]interface {}", 0},
      {"\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}", 0},
      {"12", "json: cannot unmarshal number into Go value of type map[string]interface {}", 0},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]interface {}", 0},
      {"{\"a\":1e999}", "json: cannot unmarshal number 1e999 into Go value of type float64", 0},
      // A syntax error wins over a range error found before it.
      {"{\"a\":1e999,}", "invalid character '}' looking for beginning of object key string", 0},
      {"null", "", 4},
      {" {\"a\":1} trailing }", "", 8},
      {"{}{}", "", 2},
  };
  for (const auto& c : cases) {
    auto r = decodeJSONObjectPrefix(c.text);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_TRUE(r->value.is_object()) << c.text;
      EXPECT_EQ(r->consumed, c.consumed) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.wantErr) << c.text;
    }
  }
}

TEST(JsonTree, ValuesFollowTheCoreDecoder) {
  // Numbers are doubles; the later of two equal keys wins; invalid UTF-8 and
  // lone surrogates become U+FFFD; a surrogate pair is one character.
  auto v = decodeJSONValue(
      "{\"n\":12,\"big\":123456789012345678901234567890,\"tiny\":1e-400,\"k\":1,\"k\":{\"x\":2},"
      "\"bad\":\"a\xff"
      "b\",\"lone\":\"\\ud800x\",\"pair\":\"\\ud83d\\ude00\",\"esc\":\"\\/\\t\\u00e9\"}");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_EQ((*v)["n"].get<double>(), 12.0);
  EXPECT_EQ((*v)["big"].get<double>(), 1.2345678901234568e29);
  EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
  EXPECT_EQ((*v)["k"], Json::parse(R"({"x":2.0})"));
  EXPECT_EQ((*v)["bad"].get<std::string>(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ((*v)["lone"].get<std::string>(), "\xEF\xBF\xBDx");
  EXPECT_EQ((*v)["pair"].get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)["esc"].get<std::string>(), "/\t\xC3\xA9");
}

TEST(JsonTree, EncodingIsSortedShortestAndEscaped) {
  Json doc = Json::object();
  doc["zeta"] = 65536.0;
  doc["alpha"] = Json::array({1.5, 1e21, 1e-7, -0.0, 100.0});
  doc["mid"] = "<a&b>\u2028";
  auto s = encodeJSON(doc);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "{\"alpha\":[1.5,1e+21,1e-7,-0,100],\"mid\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"zeta\":65536}");
  EXPECT_FALSE(encodeJSON(Json(std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace lumarin::config
