#include "engines/proto/common/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarin::proto {
namespace {

std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ResponseHead, ReadsInAnyPiecesAndKeepsWhatFollows) {
  std::string wire =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: abc\r\n\r\n\x82\x02hi";
  for (size_t piece : {size_t{1}, size_t{5}, wire.size()}) {
    ResponseHeadReader r;
    ResponseHeadReader::State st = ResponseHeadReader::State::NeedMore;
    size_t off = 0;
    while (st == ResponseHeadReader::State::NeedMore && off < wire.size()) {
      size_t n = std::min(piece, wire.size() - off);
      st = r.feed(b(std::string_view(wire).substr(off, n)));
      off += n;
    }
    ASSERT_EQ(st, ResponseHeadReader::State::Done) << piece;
    EXPECT_EQ(r.head().status, 101);
    EXPECT_EQ(r.head().reason, "Switching Protocols");
    EXPECT_TRUE(r.head().fieldHasToken("connection", "upgrade"));
    EXPECT_FALSE(r.head().fieldHasToken("Connection", "close"));
    EXPECT_EQ(r.head().field("SEC-WEBSOCKET-ACCEPT"), "abc");
    auto rest = r.takeLeftover();
    rest.insert(rest.end(), wire.begin() + static_cast<std::ptrdiff_t>(off), wire.end());
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "\x82\x02hi") << piece;
  }
}

TEST(ResponseHead, GarbageAndOversizedHeadsFail) {
  struct Case {
    std::string wire;
    size_t limit;
  } cases[] = {
      {"SSH-2.0-OpenSSH\r\n\r\n", 16384},
      {"HTTP/1.1 abc OK\r\n\r\n", 16384},
      {"HTTP/1.1 200 OK\r\nBad Header\r\n\r\n", 16384},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a') + "\r\n\r\n", 64},
  };
  for (const auto& c : cases) {
    ResponseHeadReader r(c.limit);
    EXPECT_EQ(r.feed(b(c.wire)), ResponseHeadReader::State::Failed) << c.wire;
    EXPECT_TRUE(r.error().text().starts_with("bad HTTP response: ")) << r.error().text();
  }
}

TEST(HeaderChecks, RefuseWhatWouldBreakARequest) {
  EXPECT_TRUE(validHeaderName("X-Custom_1"));
  for (std::string_view bad : {"", "Bad Name", "Bad:Name", "Bad\r\nName"}) EXPECT_FALSE(validHeaderName(bad)) << bad;
  EXPECT_TRUE(validHeaderValue("a b, c"));
  for (std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(validHeaderValue(bad));
  EXPECT_EQ(checkHeaders({{"X-Ok", "1"}, {"X-Bad", "1\r\nInjected: 1"}}).text(),
            "invalid HTTP header value for header \"X-Bad\"");
  EXPECT_TRUE(validRequestTarget("/ws?ed=2048"));
  for (std::string_view bad : {"", "ws", "/a b", "/a\r\n"}) EXPECT_FALSE(validRequestTarget(bad)) << bad;
}

}  // namespace
}  // namespace lumarin::proto
