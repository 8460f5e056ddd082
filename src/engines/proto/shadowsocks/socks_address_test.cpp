#include "engines/proto/shadowsocks/socks_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumarin::ss {
namespace {

std::vector<uint8_t> bytesOf(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(SocksAddress, EncodesEachTypeAndDecodesBack) {
  struct Case {
    const char* in;
    std::vector<uint8_t> wire;
    HostPort back;
  };
  std::vector<uint8_t> name = bytesOf({3, 11});
  for (char c : std::string("example.com")) name.push_back(static_cast<uint8_t>(c));
  name.push_back(0x01);
  name.push_back(0xBB);
  const Case cases[] = {
      {"1.2.3.4:80", bytesOf({1, 1, 2, 3, 4, 0, 80}), {"1.2.3.4", 80}},
      {"[::1]:53", bytesOf({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), {"::1", 53}},
      {"[2001:db8::7]:65535",
       bytesOf({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0xff, 0xff}),
       {"2001:db8::7", 65535}},
      {"example.com:443", name, {"example.com", 443}},
      {"[::ffff:10.0.0.1]:9",
       bytesOf({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 9}),
       {"10.0.0.1", 9}},
  };
  for (const auto& c : cases) {
    auto enc = encodeSocksAddress(c.in);
    ASSERT_TRUE(enc) << c.in << ": " << enc.error().text();
    EXPECT_EQ(std::vector<uint8_t>(enc->span().begin(), enc->span().end()), c.wire) << c.in;
    std::vector<uint8_t> withTail = c.wire;
    withTail.push_back(0xEE);  // payload after the address is not consumed
    auto dec = decodeSocksAddress(withTail);
    ASSERT_TRUE(dec) << c.in;
    EXPECT_EQ(dec->addr, c.back) << c.in;
    EXPECT_EQ(dec->size, c.wire.size()) << c.in;
    // Every cut inside the address is a truncation, never a read past the end.
    for (size_t cut = 0; cut < c.wire.size(); ++cut) {
      auto t = decodeSocksAddress(std::span<const uint8_t>(c.wire.data(), cut));
      ASSERT_FALSE(t) << c.in << " cut " << cut;
      EXPECT_EQ(t.error().text(), "truncated socks address");
    }
  }
}

TEST(SocksAddress, RejectsBadTargets) {
  struct Case {
    std::string in;
    const char* err;
  };
  const Case cases[] = {
      {"example.com", "invalid target address: address example.com: missing port in address"},
      {"example.com:99999", "invalid target address: address example.com:99999: invalid port"},
      {":80", "invalid target address \":80\": empty host"},
      {"[fe80::1%eth0]:80", "invalid target address \"[fe80::1%eth0]:80\": bad host"},
      {std::string("[::\0x]:80", 9), "invalid target address \"[::\\x00x]:80\": bad host"},
      {std::string(256, 'a') + ":1", "invalid target address: host name of 256 bytes is too long"},
  };
  for (const auto& c : cases) {
    auto r = encodeSocksAddress(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_TRUE(encodeSocksAddress(std::string(255, 'a') + ":1"));
}

TEST(SocksAddress, RejectsBadWire) {
  EXPECT_EQ(decodeSocksAddress(bytesOf({5, 1, 2, 3, 4, 0, 80})).error().text(), "invalid socks address type 5");
  EXPECT_EQ(decodeSocksAddress(bytesOf({3, 0, 0, 80})).error().text(), "invalid socks address: empty host name");
}

}  // namespace
}  // namespace lumarin::ss
