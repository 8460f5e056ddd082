#include "engines/proto/common/target_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumarin::proto {
namespace {

std::vector<uint8_t> bytesOf(const TargetAddress& t) { return {t.span().begin(), t.span().end()}; }

TEST(TargetAddress, PortFirstThenTypedAddress) {
  struct Case {
    std::string in;
    std::vector<uint8_t> wire;
    std::string back;  // decoded host:port
  } cases[] = {
      {"1.2.3.4:443", {0x01, 0xBB, 1, 1, 2, 3, 4}, "1.2.3.4:443"},
      {"example.com:80", {0, 80, 2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, "example.com:80"},
      {"[2001:db8::1]:53", {0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[2001:db8::1]:53"},
      {"[::ffff:10.0.0.1]:7", {0, 7, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "10.0.0.1:7"},
  };
  for (const auto& c : cases) {
    auto t = encodeTargetAddress(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(bytesOf(*t), c.wire) << c.in;
    auto d = decodeTargetAddress(t->span());
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->addr.str(), c.back);
    EXPECT_EQ(d->size, c.wire.size());
    // Every shorter prefix is a truncation.
    for (size_t cut = 0; cut < c.wire.size(); ++cut)
      EXPECT_EQ(decodeTargetAddress(std::span(c.wire).first(cut)).error().text(), "truncated target address")
          << c.in << " cut at " << cut;
  }
}

TEST(TargetAddress, RefusesBadInput) {
  struct Case {
    std::string in, err;
  } enc[] = {
      {"no-port", "invalid target address: address no-port: missing port in address"},
      {std::string(256, 'a') + ":1", "invalid target address: host name of 256 bytes is too long"},
      {std::string("a\0b", 3) + ":1", "invalid target address \"a\\x00b:1\": bad host"},
  };
  for (const auto& c : enc) EXPECT_EQ(encodeTargetAddress(c.in).error().text(), c.err);
  struct Dec {
    std::vector<uint8_t> wire;
    std::string err;
  } dec[] = {
      {{0, 1, 4, 1, 2, 3, 4}, "invalid target address type 4"},
      {{0, 1, 2, 0}, "invalid target address: empty host name"},
  };
  for (const auto& c : dec) EXPECT_EQ(decodeTargetAddress(c.wire).error().text(), c.err);
}

}  // namespace
}  // namespace lumarin::proto
