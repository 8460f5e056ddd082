#include "engines/awg/signature.h"

#include <gtest/gtest.h>

namespace lumarin::awg {
namespace {

TEST(SignaturePacket, ParsesTheTagLanguage) {
  struct Case {
    std::string text;
    bool ok;
    size_t size;
  } cases[] = {
      {"", true, 0},
      {"text outside tags <b 0xABcd> is ignored", true, 2},
      {"<b deadbeef><c><t>", true, 12},
      {"<r 10><rc 3><rd 4><dz 5>", true, 22},
      {"<r 65535>", true, 65535},
      {"<r 65535><b 00>", false, 0},
      {"<r 70000>", false, 0},
      {"<r -1>", false, 0},
      {"<r>", false, 0},
      {"<b 0xabc>", false, 0},
      {"<b 0xzz>", false, 0},
      {"<x 4>", false, 0},
      {"<c 4>", false, 0},
      {"<b 00", false, 0},
      {"<>", false, 0},
  };
  for (const auto& c : cases) {
    auto p = SignaturePacket::parse(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->size(), c.size) << c.text;
    }
  }
}

TEST(SignaturePacket, GeneratesItsBytes) {
  auto p = SignaturePacket::parse("<b 0x0102><c><dz 2><rd 6><rc 4><t>");
  ASSERT_TRUE(p);
  std::vector<uint8_t> out;
  WallTime t{std::chrono::seconds(0x11223344)};
  p->generate(out, 0x0a0b0c0d, t);
  ASSERT_EQ(out.size(), p->size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), (std::vector<uint8_t>{1, 2, 10, 11, 12, 13, 0, 0}));
  for (size_t i = 8; i < 14; ++i) EXPECT_TRUE(isdigit(out[i])) << i;
  for (size_t i = 14; i < 18; ++i) EXPECT_TRUE(isalpha(out[i])) << i;
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

}  // namespace
}  // namespace lumarin::awg
