#include "base/url.h"

#include <gtest/gtest.h>

namespace lumarin {
namespace {

TEST(Url, ParsesPartsLikeGo) {
  auto u = parseUrl("ss://YWVzLTEyOC1nY206dGVzdA@127.0.0.1:8388/?prefix=%16%03%01&x=a+b#My%20Tag");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "ss");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->username, "YWVzLTEyOC1nY206dGVzdA");
  EXPECT_FALSE(u->password.has_value());
  EXPECT_EQ(u->host, "127.0.0.1:8388");
  EXPECT_EQ(u->hostname(), "127.0.0.1");
  EXPECT_EQ(u->port(), "8388");
  EXPECT_EQ(u->queryValue("prefix"), "\x16\x03\x01");
  EXPECT_EQ(u->queryValue("x"), "a b");
  EXPECT_EQ(u->fragment, "My Tag");

  auto v6 = parseUrl("SS://aes-128-gcm:p%40ss@[::1]:8388");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->scheme, "ss");
  EXPECT_EQ(*v6->password, "p@ss");
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "8388");

  auto opaque = parseUrl("mailto:someone");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "someone");

  for (const char* s : {"wss://example.com:443/path?x=1#f", "https://u:p@h/a%20b", "ws://[::1]:80/", "http://h?"})
    EXPECT_EQ(parseUrl(s)->String(), s);
}

TEST(Url, ErrorsReadLikeGo) {
  std::pair<const char*, const char*> cases[] = {
      {"ws://h:abc/", R"(parse "ws://h:abc/": invalid port ":abc" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%2", R"(parse "http://x/%2": invalid URL escape "%2")"},
      {"1.2.3.4:80", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://x\n", R"(parse "http://x\n": net/url: invalid control character in URL)"},
      {"http://a{b@h/", R"(parse "http://a{b@h/": net/url: invalid userinfo)"},
  };
  for (auto [in, want] : cases) {
    auto u = parseUrl(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text(), want);
  }
}

}  // namespace
}  // namespace lumarin

#include "base/base64.h"

namespace lumarin {
namespace {

TEST(Base64, DecodesLikeGo) {
  using base64::Encoding;
  EXPECT_EQ(*base64::decode("YWVzLTEyOC1nY206dGVzdA", Encoding::RawURL), "aes-128-gcm:test");
  EXPECT_EQ(*base64::decode("YWVzLTEyOC1nY206dGVzdA==", Encoding::Std), "aes-128-gcm:test");
  EXPECT_EQ(*base64::decode("YWJj\nZA==", Encoding::Std), "abcd");
  EXPECT_EQ(base64::encode("abcd", Encoding::RawURL), "YWJjZA");
  std::pair<const char*, const char*> bad[] = {
      {"YWJjZA==", "illegal base64 data at input byte 6"},  // padding in a raw encoding
      {"YWJjZ", "illegal base64 data at input byte 4"},
      {"YW!j", "illegal base64 data at input byte 2"},
  };
  for (auto [in, want] : bad) EXPECT_EQ(base64::decode(in, Encoding::RawURL).error().text(), want) << in;
  EXPECT_EQ(base64::decode("YWJjZA=", Encoding::Std).error().text(), "illegal base64 data at input byte 7");
  EXPECT_EQ(base64::decode("YWJjZ", Encoding::Std).error().text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace lumarin
