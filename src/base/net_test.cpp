#include "base/net.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/readable_wait.h"
#include "base/task_group.h"

namespace lumarin {
namespace {

TEST(Net, SplitHostPortLikeGo) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  Case cases[] = {
      {"example.com:443", "example.com", "443", nullptr},
      {"[::1]:8388", "::1", "8388", nullptr},
      {":80", "", "80", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b]:80", nullptr, nullptr, "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", nullptr, nullptr, "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(joinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ((HostPort{"10.0.0.1", 53}).str(), "10.0.0.1:53");
}

// A one-connection TCP server on loopback that echoes what it reads.
class EchoServer {
 public:
  EchoServer() : acceptor_(Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    tasks_.spawn(serve(), "echo");
  }
  uint16_t port() const { return port_; }

 private:
  Task<void> serve() {
    auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
    auto conn = makeTcpConn(std::move(sock));
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await conn->read(buf);
      if (!n) break;
      if (!co_await conn->write(std::span<const uint8_t>(buf, *n))) break;
    }
    co_await conn->closeWrite();
  }
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  // The server's task ends with it (cancelled: it owns nothing the server
  // frees after the accept).
  TaskGroup tasks_{"echo server"};
};

TEST(DirectTcp, EchoHalfCloseAndClosedReads) {
  auto result = runSync([]() -> Task<Result<std::string>> {
    EchoServer server;
    auto conn = co_await newTcpDialer()->dial(Context::background(), "127.0.0.1:" + std::to_string(server.port()));
    if (!conn) co_return fail(conn.error());
    std::string msg = "hello";
    if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}); !w)
      co_return fail(w.error());
    co_await (*conn)->closeWrite();
    std::string got;
    uint8_t buf[64];
    for (;;) {
      auto n = co_await (*conn)->read(buf);
      if (!n) {
        if (!n.error().sameAs(eofError())) co_return fail(n.error());
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (*conn)->close();
    auto after = co_await (*conn)->read(buf);
    if (after || !is(after.error(), closedConnError())) co_return fail(Error::make("read after close did not fail"));
    co_return got + "|" + after.error().text().substr(0, 9);
  }());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, "hello|read tcp ");
}

TEST(DirectTcp, RefusedAndBadAddressTexts) {
  auto r = runSync(dialTcp(Context::background(), "127.0.0.1:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(isErrno(r.error(), ECONNREFUSED));
  auto bad = runSync(dialTcp(Context::background(), "nohostport"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial tcp nohostport: address nohostport: missing port in address");
}

TEST(DirectTcp, ReadDeadlineTimesOut) {
  auto r = runSync([]() -> Task<Result<std::string>> {
    EchoServer server;
    auto conn = co_await dialTcp(Context::background(), "127.0.0.1:" + std::to_string(server.port()));
    if (!conn) co_return fail(conn.error());
    (*conn)->setReadDeadline(Runtime::get().clock().now() + std::chrono::milliseconds(30));
    uint8_t buf[8];
    auto n = co_await (*conn)->read(buf);
    if (n) co_return fail(Error::make("read succeeded"));
    co_return std::string(is(n.error(), timeoutError()) ? "timeout" : n.error().text());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "timeout");
}

// A quiet reader waits for readability without a buffer: the wait ends when
// bytes come (and leaves them for the read), at the read deadline with the
// error a read gives, and with the closed error after close.
TEST(DirectTcp, WaitReadableEndsOnBytesAtTheDeadlineAndAfterClose) {
  auto r = runSync([]() -> Task<Result<std::string>> {
    EchoServer server;
    auto conn = co_await dialTcp(Context::background(), "127.0.0.1:" + std::to_string(server.port()));
    if (!conn) co_return fail(conn.error());
    auto* wait = dynamic_cast<ReadableWait*>(conn->get());
    if (!wait) co_return fail(Error::make("a TCP connection offers no readable wait"));
    std::string out;
    (*conn)->setReadDeadline(Runtime::get().clock().now() + std::chrono::milliseconds(30));
    Error quiet = co_await wait->waitReadable();
    out += is(quiet, timeoutError()) ? quiet.text().substr(0, 9) + "timeout" : "no timeout: " + quiet.text();
    (*conn)->setReadDeadline(std::nullopt);
    uint8_t msg[] = {'h', 'i'};
    if (auto w = co_await (*conn)->write(msg); !w) co_return fail(w.error());
    if (Error e = co_await wait->waitReadable()) co_return fail(e);
    uint8_t buf[8];
    auto n = co_await (*conn)->read(buf);
    if (!n) co_return fail(n.error());
    out += "|" + std::string(reinterpret_cast<char*>(buf), *n);
    (*conn)->close();
    Error closed = co_await wait->waitReadable();
    out += is(closed, closedConnError()) ? "|closed" : "|not closed: " + closed.text();
    co_return out;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "read tcp timeout|hi|closed");
}

// A peer that never reads: the write blocks once the buffers are full, and
// its deadline must end it.
TEST(DirectTcp, WriteDeadlineEndsAStalledWrite) {
  auto r = runSync([]() -> Task<Result<std::string>> {
    asio::ip::tcp::acceptor stalled(co_await asio::this_coro::executor,
                                    asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto conn = co_await dialTcp(Context::background(), "127.0.0.1:" + std::to_string(stalled.local_endpoint().port()));
    if (!conn) co_return fail(conn.error());
    (*conn)->setWriteDeadline(Runtime::get().clock().now() + std::chrono::milliseconds(200));
    std::vector<uint8_t> big(64 << 20);
    // The guard only keeps a broken deadline from hanging the test.
    auto w = co_await withTimeout(std::chrono::seconds(10), (*conn)->write(big));
    (*conn)->close();
    if (w) co_return fail(Error::make("64 MiB written to a peer that never reads"));
    co_return w.error().text();
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->starts_with("write tcp ") && r->ends_with("i/o timeout")) << *r;
}

TEST(DirectUdp, ListenerRoundTrip) {
  auto r = runSync([]() -> Task<Result<std::string>> {
    auto a = co_await listenUdp(Context::background());
    auto b = co_await listenUdp(Context::background());
    if (!a || !b) co_return fail(Error::make("listen failed"));
    std::string msg = "ping";
    HostPort dst{"127.0.0.1", (*b)->localAddr().port};
    auto w = co_await (*a)->writeTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, dst);
    if (!w) co_return fail(w.error());
    uint8_t buf[64];
    auto got = co_await (*b)->readFrom(buf);
    if (!got) co_return fail(got.error());
    co_return std::string(reinterpret_cast<char*>(buf), got->first) + "@" + got->second.host;
  }());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "ping@127.0.0.1");
}

}  // namespace
}  // namespace lumarin
