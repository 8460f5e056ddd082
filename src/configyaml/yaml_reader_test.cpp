#include "configyaml/yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumarin::configyaml {
namespace {

TEST(YAMLReader, ScalarsAreTypedLikeTheGoReader) {
  struct Case {
    const char* text;
    const char* type;
    const char* value;  // Go %v
  };
  Case cases[] = {
      {"1", "int", "1"},
      {"-42", "int", "-42"},
      {"+5", "int", "5"},
      {"0x1F", "int", "31"},
      {"-0x10", "int", "-16"},
      {"0o17", "int", "15"},
      {"017", "int", "15"},  // the older octal spelling is still octal
      {"0b101", "int", "5"},
      {"1_000", "int", "1000"},
      {"18446744073709551615", "uint64", "18446744073709551615"},
      {"99999999999999999999", "float64", "1e+20"},
      {"1.5", "float64", "1.5"},
      {"1e3", "float64", "1000"},
      {".5", "float64", "0.5"},
      {".inf", "float64", "+Inf"},
      {"-.Inf", "float64", "-Inf"},
      {"true", "bool", "true"},
      {"FALSE", "bool", "false"},
      {"yes", "string", "yes"},
      {"on", "string", "on"},
      {"~", "<nil>", "<nil>"},
      {"null", "<nil>", "<nil>"},
      {"", "<nil>", "<nil>"},
      {"'1'", "string", "1"},
      {"\"true\"", "string", "true"},
      {"1.2.3", "string", "1.2.3"},
      {"2001-12-14", "string", "2001-12-14"},
      {"!!str 12", "string", "12"},
      {"!!float 3", "float64", "3"},
      {"[1, a, {b: c}]", "[]interface {}", "[1 a map[b:c]]"},
      {"{b: 2, a: [x]}", "map[string]interface {}", "map[a:[x] b:2]"},
      {"ss://YWVzLTEyOC1nY206dGVzdA@127.0.0.1:8388", "string", "ss://YWVzLTEyOC1nY206dGVzdA@127.0.0.1:8388"},
  };
  for (const auto& c : cases) {
    auto n = ParseConfigYAML(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().text();
    EXPECT_EQ(n->goTypeName(), c.type) << c.text;
    EXPECT_EQ(n->goValueText(), c.value) << c.text;
  }
  EXPECT_TRUE(std::isnan(*ParseConfigYAML(".nan")->floating()));
}

TEST(YAMLReader, AnchorsAliasesAndMergeKeys) {
  auto n = ParseConfigYAML("base: &b {x: 1, y: 2}\nuse: {<<: *b, y: 3}\nref: *b\n");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->goValueText(), "map[base:map[x:1 y:2] ref:map[x:1 y:2] use:map[x:1 y:3]]");
}

TEST(YAMLReader, BadInputGetsAnErrorNotACrash) {
  struct Case {
    std::string text;
    const char* want;  // prefix of the error
  };
  std::string laughs = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    laughs += std::string(1, c) + ": &" + c + " [" + std::string("*") + char(c - 1) + ",*" + char(c - 1) + ",*" +
              char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) +
              ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + "]\n";
  Case cases[] = {
      {"a: b: c", "yaml: line 1: "},
      {"key: [unclosed", "yaml: line "},
      {"a: 1\na: 2\n", "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1"},
      {"a: \xff\xfe", "yaml: invalid leading UTF-8 octet"},
      {std::string("a: b\x01"), "yaml: control characters are not allowed"},
      {laughs, "yaml: document contains excessive aliasing"},
      {std::string(5000, '[') + std::string(5000, ']'), "yaml: line 1: "},
      {"!!int abc", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"[a]: 1", "yaml: line 1: invalid map key"},
  };
  for (const auto& c : cases) {
    auto n = ParseConfigYAML(c.text);
    ASSERT_FALSE(n) << c.text.substr(0, 40);
    EXPECT_EQ(n.error().text().substr(0, std::string(c.want).size()), c.want) << n.error().text();
  }
}

}  // namespace
}  // namespace lumarin::configyaml
