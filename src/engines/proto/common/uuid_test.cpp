#include "engines/proto/common/uuid.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarin::proto {
namespace {

TEST(Uuid, ReadsHexFormsAndMapsShortNames) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"b831381d63244d53ad4f8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      // Name-based ids, checked against Python's uuid.uuid5(nil namespace, name).
      {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
      {"a", "35b65f33-a679-5e76-af3c-273ea349ede4"},
      {"lumarin-user-30-chars-long-abc", "994df766-791e-5535-9dc2-05892f753a56"},
  };
  for (const auto& c : cases) {
    auto id = parseUuid(c.text);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(id->str(), c.want) << c.text;
  }
}

TEST(Uuid, RefusesWithoutRepeatingTheSecret) {
  std::string longName(31, 'x');
  for (const std::string& bad : {std::string(), longName, std::string("b831381d-6324-4d53-ad4f-8cda48b3081g")}) {
    auto id = parseUuid(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().text().find(bad.empty() ? "\x01" : bad), std::string::npos);
    EXPECT_EQ(id.error().text().rfind("invalid user id", 0), 0u);
  }
}

}  // namespace
}  // namespace lumarin::proto
