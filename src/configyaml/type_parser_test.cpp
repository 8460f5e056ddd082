#include "configyaml/type_parser.h"

#include <gtest/gtest.h>

namespace lumarin::configyaml {
namespace {

using Parser = TypeParser<std::string>;

// A parser of strings: "echo" returns its `v` key, "broken" always fails, the
// fallback accepts only text nodes.
std::shared_ptr<Parser> makeParser() {
  auto p = std::make_shared<Parser>("*config.Thing", [](Context, ConfigNode n) -> Task<Result<std::string>> {
    if (const auto* s = n.str()) co_return "fallback:" + *s;
    co_return fail(Error::make("parser not specified"));
  });
  p->registerSubParser("echo", [](Context, ConfigNode n) -> Task<Result<std::string>> {
    const ConfigNode* v = n.find("v");
    co_return v && v->str() ? *v->str() : std::string("<none>");
  });
  p->registerSubParser("broken", [](Context, ConfigNode) -> Task<Result<std::string>> {
    co_return fail(Error::make("malformed option"));
  });
  registerFirstSupported(p);
  return p;
}

Result<std::string> parse(const std::shared_ptr<Parser>& p, const char* yamlText) {
  auto n = ParseConfigYAML(yamlText);
  if (!n) return fail(n.error());
  return blockOn(p->parse(Context::background(), *n));
}

TEST(TypeParser, DispatchAndFallback) {
  auto p = makeParser();
  EXPECT_EQ(*parse(p, "{$type: echo, v: hi}"), "hi");
  EXPECT_EQ(*parse(p, "plain"), "fallback:plain");
  EXPECT_EQ(parse(p, "7").error().text(), "parser not specified");
  EXPECT_EQ(parse(p, "{$type: 5}").error().text(), "parser name must be a string, found \"int\"");

  auto missing = parse(p, "{$type: nope}");
  EXPECT_EQ(missing.error().text(),
            "parser \"nope\" for type *config.Thing is not available: unsupported operation");
  EXPECT_TRUE(is(missing.error(), unsupportedError()));

  auto broken = parse(p, "{$type: broken}");
  EXPECT_EQ(broken.error().text(), "parser \"broken\" failed: malformed option");
  EXPECT_FALSE(is(broken.error(), unsupportedError()));

  ConfigNode built = ConfigNode::opaque(std::string("already"), "string");
  EXPECT_EQ(*blockOn(p->parse(Context::background(), built)), "already");
}

TEST(TypeParser, FirstSupportedTakesTheFirstOptionThatIsNotUnsupported) {
  auto p = makeParser();
  struct Case {
    const char* text;
    const char* value;
    const char* err;
  };
  Case cases[] = {
      {"{$type: first-supported, options: [{$type: nope}, {$type: echo, v: a}]}", "a", nullptr},
      {"{$type: first-supported, options: [{$type: echo, v: b}, {$type: nope}]}", "b", nullptr},
      {"{$type: first-supported, options: [{$type: broken}, {$type: echo, v: c}]}", nullptr,
       "parser \"first-supported\" failed: parser \"broken\" failed: malformed option"},
      {"{$type: first-supported, options: [{$type: nope}]}", nullptr,
       "parser \"first-supported\" failed: no supported option found: unsupported operation"},
      {"{$type: first-supported, options: []}", nullptr, "parser \"first-supported\" failed: empty list of options"},
      {"{$type: first-supported, option: []}", nullptr,
       "parser \"first-supported\" failed: invalid config format: error decoding YAML: yaml: unmarshal errors:\n  line 1: "
       "field option not found in type configyaml.FirstSupportedConfig"},
  };
  for (const auto& c : cases) {
    auto r = parse(p, c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_TRUE(is(parse(p, cases[3].text).error(), unsupportedError()));
}

}  // namespace
}  // namespace lumarin::configyaml
