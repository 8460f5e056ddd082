#include "configyaml/map_to_any.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumarin::configyaml {
namespace {

struct Inner {
  std::string url;
  std::map<std::string, std::vector<std::string>> headers;
};
struct Sample {
  std::string address;
  ConfigNode dialer;
  uint16_t server_port = 0;
  bool enable_cookies = false;
  std::optional<std::string> prefix;
  Inner request;
};

}  // namespace

template <>
struct RecordTraits<Inner> {
  static constexpr const char* goType = "config.Inner";
  static constexpr auto fields() {
    return std::make_tuple(field("url", &Inner::url), field("headers", &Inner::headers));
  }
};
template <>
struct RecordTraits<Sample> {
  static constexpr const char* goType = "config.Sample";
  static constexpr auto fields() {
    return std::make_tuple(field("address", &Sample::address), field("dialer", &Sample::dialer),
                           field("server_port", &Sample::server_port), field("enable_cookies", &Sample::enable_cookies),
                           field("prefix", &Sample::prefix), field("request", &Sample::request));
  }
};

namespace {

ConfigNode yaml(const char* text) {
  auto n = ParseConfigYAML(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : ConfigNode();
}

TEST(MapToAny, FillsFieldsAndDropsDollarKeys) {
  Sample s;
  Error e = MapToAny(yaml("{$type: x, $comment: hi, address: 'h:1', dialer: {$type: d}, server_port: 8388, "
                          "enable_cookies: true, prefix: '', request: {url: 'u', headers: {X-A: [a, b]}}}"),
                     s);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(s.address, "h:1");
  EXPECT_EQ(s.dialer.goValueText(), "map[$type:d]");  // nested "$" keys are the sub-parser's business
  EXPECT_EQ(s.server_port, 8388);
  EXPECT_TRUE(s.enable_cookies);
  ASSERT_TRUE(s.prefix.has_value());
  EXPECT_EQ(s.request.headers["X-A"], (std::vector<std::string>{"a", "b"}));
}

TEST(MapToAny, ScalarsOfAnyKindFillATextField) {
  Sample s;
  ASSERT_FALSE(MapToAny(yaml("{address: 8388, prefix: 1.5}"), s));
  EXPECT_EQ(s.address, "8388");
  EXPECT_EQ(*s.prefix, "1.5");
}

TEST(MapToAny, ErrorsReadLikeTheGoDecoder) {
  struct Case {
    const char* text;
    const char* want;
  };
  Case cases[] = {
      {"{comment: x}", "error decoding YAML: yaml: unmarshal errors:\n  line 1: field comment not found in type config.Sample"},
      {"{server_port: 70000}",
       "error decoding YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `70000` into uint16"},
      {"{server_port: '8388'}",
       "error decoding YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `8388` into uint16"},
      {"{address: [a]}", "error decoding YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"{enable_cookies: 'a very long text'}",
       "error decoding YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a very ...` into bool"},
      {"{request: 5, zz: 1}",
       "error decoding YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into config.Inner\n  line 1: "
       "field zz not found in type config.Sample"},
      {"{request: {headers: {a: b}}}",
       "error decoding YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `b` into []string"},
      {"{address: .nan}", "error marshaling to YAML: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    Sample s;
    Error e = MapToAny(yaml(c.text), s);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.text(), c.want);
  }
}

}  // namespace
}  // namespace lumarin::configyaml
