#include "lumarin/config/xray/key_fold.h"

#include <gtest/gtest.h>

namespace lumarin::config {
namespace {

TEST(KeyFold, OrbitsShareOneFoldKey) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"PROTOCOL", "protocol", true},
      {"Protocol", "pRoToCoL", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // Kelvin sign
      {"\xC5\xBF"
       "ettings",
       "SETTINGS", true},              // long s
      {"\xCF\x82", "\xCE\xA3", true},  // final sigma, capital sigma
      {"\xC3\x9F", "ss", false},       // sharp s folds only in full folding
      {"tag", "tags", false},
      {"a-b", "A_B", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(foldKey("protocol"), "PROTOCOL");
  EXPECT_EQ(foldRune(0x212A), U'K');
}

TEST(KeyFold, CanonicalSpellings) {
  struct Case {
    std::string key;
    const char* want;  // nullptr: not in the table
  };
  const Case cases[] = {
      {"OUTBOUNDS", "outbounds"},
      {"streamsettings", "streamSettings"},
      {"SOURCEIP", "sourceIP"},
      {"mar\xE2\x84\xAA", "mark"},
      {"probeurl", "probeURL"},
      {"BurstObservatory", "burstObservatory"},
      {"tag", "tag"},
      {"inbounds", nullptr},
      {"webhook", nullptr},
      {"scMaxEachPostBytes", nullptr},
  };
  for (const auto& c : cases) {
    const std::string* got = canonicalKeySpelling(c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(*got, c.want) << c.key;
    }
  }
}

}  // namespace
}  // namespace lumarin::config
