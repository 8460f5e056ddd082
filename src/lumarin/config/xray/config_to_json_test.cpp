#include "lumarin/config/xray/config_to_json.h"

#include <gtest/gtest.h>

#include "configyaml/yaml_reader.h"
#include "lumarin/config/xray/comment_json_reader.h"
#include "lumarin/config/xray/json_tree.h"

namespace lumarin::config {
namespace {

using configyaml::ConfigNode;

ConfigNode entryWithConfig(std::string text) { return ConfigNode(ConfigNode::Map{{"config", ConfigNode(text)}}); }

TEST(CommentReader, RemovesCommentsOutsideStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{\"a\":1} // end", "{\"a\":1} "},
      {"# head\n{\"a\":1}", "\n{\"a\":1}"},
      {"{\"a\"/* c */:1}", "{\"a\" :1}"},
      {"{\"u\":\"http://x/#y//z/*w*/\"}", "{\"u\":\"http://x/#y//z/*w*/\"}"},
      {"{\"q\":\"a\\\"//b\"}", "{\"q\":\"a\\\"//b\"}"},
      {"{\"d\":1/2}", "{\"d\":1/2}"},
      {"{\"a\":1}/", "{\"a\":1}/"},
      {"/***/{}", " {}"},
  };
  for (const auto& c : cases) {
    auto r = xrayStripJSONComments(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto bad = xrayStripJSONComments("{\"a\":1 /* open");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unterminated /* comment");
}

TEST(CommentReader, CommentsAcrossChunkBoundaries) {
  // Put a slash, a comment opener and a string edge on each side of the
  // 4096-byte read boundary; the text must come out the same at every shift.
  for (size_t pad = 4085; pad < 4100; ++pad) {
    std::string head = "{\"p\":\"" + std::string(pad, 'x') + "\",";
    std::string in = head + "\"d\":1/2, /* drop */ \"e\":\"//keep\" // drop\n}";
    std::string want = head + "\"d\":1/2,   \"e\":\"//keep\" \n}";
    auto r = xrayStripJSONComments(in);
    ASSERT_TRUE(r) << pad;
    EXPECT_EQ(*r, want) << pad;
  }
}

TEST(XrayConfigToJSON, ConfigTextAndInlineSections) {
  struct Case {
    std::string name;
    ConfigNode entry;
    std::string want;     // the JSON, compared as a value
    std::string wantErr;  // or the error
  };
  const std::string inlineOut = R"({"outbounds":[{"protocol":"freedom"}]})";
  const Case cases[] = {
      {"json", entryWithConfig(" {\"outbounds\":[{\"protocol\":\"freedom\"}]} "), inlineOut, ""},
      {"line comment first", entryWithConfig("// served\n{\"outbounds\":[{\"protocol\":\"freedom\"}]}"), inlineOut, ""},
      {"hash comment first", entryWithConfig("# served\n{\"outbounds\":[{\"protocol\":\"freedom\"}]}"), inlineOut, ""},
      {"hash comment then yaml", entryWithConfig("# served\noutbounds:\n  - protocol: freedom\n"), inlineOut, ""},
      {"yaml", entryWithConfig("outbounds: [{protocol: freedom}]"), inlineOut, ""},
      {"unterminated comment in json", entryWithConfig("{\"outbounds\":[] /* open"), "",
       "read xray JSON: unterminated /* comment"},
      {"bad yaml", entryWithConfig("outbounds: [x"), "", "parse xray YAML string: "},
      {"inline",
       ConfigNode(ConfigNode::Map{{"outbounds", ConfigNode(ConfigNode::List{
                                                    ConfigNode(ConfigNode::Map{{"protocol", ConfigNode("freedom")}})})},
                                  {"inbounds", ConfigNode(ConfigNode::List{})},
                                  {"Outbounds", ConfigNode(1)},
                                  {"legSelect", ConfigNode("glue")}}),
       inlineOut, ""},
      {"blank config text is inline", ConfigNode(ConfigNode::Map{{"config", ConfigNode("  \n")}}), "{}", ""},
      {"config map is inline", ConfigNode(ConfigNode::Map{{"config", ConfigNode(ConfigNode::Map{})}}), "{}", ""},
  };
  for (const auto& c : cases) {
    auto r = xrayConfigToJSON(c.entry);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text().substr(0, c.wantErr.size()), c.wantErr) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto got = decodeJSONValue(*r);
    ASSERT_TRUE(got) << c.name << ": " << *r;
    EXPECT_EQ(*got, Json::parse(c.want)) << c.name << ": " << *r;
  }
}

}  // namespace
}  // namespace lumarin::config
