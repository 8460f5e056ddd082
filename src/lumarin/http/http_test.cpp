#include "lumarin/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/task_group.h"
#include "lumarin/http/cookie_jar.h"
#include "support/peers.h"

namespace lumarin::http {
namespace {

using asio::ip::tcp;

// A scripted HTTP/1.1 server: the answer depends on the request path; the
// request head is kept for the test to look at.
class ScriptServer {
 public:
  ScriptServer() : acceptor_(Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    tasks_.spawn(accept(this), "script server");
  }
  ~ScriptServer() {
    tasks_.join();
    blockOn([](ScriptServer* s) -> Task<void> {
      s->acceptor_.close();
      co_return;
    }(this));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads;

 private:
  static Task<void> accept(ScriptServer* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(self, makeTcpConn(std::move(sock)));
    }
  }
  static Task<void> serve(ScriptServer* self, StreamConnPtr c) {
    std::string head;
    std::vector<uint8_t> buf(4096);
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->read(buf);
      if (!n) co_return;
      head.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    self->heads.push_back(head);
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string out;
    if (path == "/ok") {
      out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n";
    } else if (path.rfind("/redir/", 0) == 0) {
      int n = std::stoi(path.substr(7));
      out = n == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"
                   : "HTTP/1.1 302 Found\r\nLocation: /redir/" + std::to_string(n - 1) + "\r\nContent-Length: 0\r\n\r\n";
    } else if (path == "/relative/a/b") {
      out = "HTTP/1.1 301 Moved Permanently\r\nLocation: ../../ok\r\nContent-Length: 0\r\n\r\n";
    } else if (path == "/cookie/set") {
      out = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Max-Age=3600; Path=/\r\nSet-Cookie: tmp=1\r\nContent-Length: 0\r\n\r\n";
    } else if (path == "/cookie/echo") {
      std::string cookie;
      if (auto i = head.find("Cookie: "); i != std::string::npos) cookie = head.substr(i + 8, head.find("\r\n", i) - i - 8);
      out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cookie.size()) + "\r\n\r\n" + cookie;
    } else if (path == "/truncated") {
      out = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..";
    } else {
      out = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
    }
    co_await c->write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    c->close();
  }
  tcp::acceptor acceptor_;
  uint16_t port_;
  TaskGroup tasks_{"script server"};
};

Client client(std::shared_ptr<CookieJar> jar = nullptr,
              std::function<Error(const Request&, const std::vector<Request>&)> check = nullptr) {
  TransportOptions t;
  t.dial = [](Context ctx, std::string addr) { return dialTcp(std::move(ctx), std::move(addr)); };
  return Client(ClientOptions{newTransport(t), std::move(check), std::chrono::seconds(10), std::move(jar)});
}

Result<Response> get(const Client& c, const std::string& url) {
  Request r;
  r.url = *parseUrl(url);
  r.header.add("User-Agent", "test-agent");
  return runSync(c.send(Context::background(), r));
}

TEST(HttpClient, ChunkedBodyStatusAndHeaders) {
  ScriptServer s;
  auto ok = get(client(), s.base() + "/ok");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, "200 OK");
  EXPECT_EQ(ok->body, "hello");
  EXPECT_FALSE(ok->bodyError);
  ASSERT_EQ(s.heads.size(), 1u);
  EXPECT_NE(s.heads[0].find("GET /ok HTTP/1.1\r\nHost: 127.0.0.1:"), std::string::npos);
  EXPECT_NE(s.heads[0].find("User-Agent: test-agent\r\n"), std::string::npos);
  EXPECT_NE(s.heads[0].find("Connection: close\r\n"), std::string::npos);
  auto missing = get(client(), s.base() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, "404 Not Found");
  auto cut = get(client(), s.base() + "/truncated");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "only ten..");
  EXPECT_EQ(cut->bodyError.text(), "unexpected EOF");
}

TEST(HttpClient, RedirectsAndTheirPolicy) {
  ScriptServer s;
  auto five = get(client(), s.base() + "/redir/5");
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(five->body, "done");
  EXPECT_EQ(five->request.url.path, "/redir/0");
  auto rel = get(client(), s.base() + "/relative/a/b");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->body, "hello");
  auto tooMany = get(client(), s.base() + "/redir/11");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "Get \"" + s.base() + "/redir/1\": stopped after 10 redirects");
  auto refuse = get(client(nullptr, [](const Request&, const std::vector<Request>& via) -> Error {
                      if (via.size() > 2) return Error::make("refused: redirect chain too long");
                      return {};
                    }),
                    s.base() + "/redir/5");
  ASSERT_FALSE(refuse);
  EXPECT_EQ(refuse.error().text(), "Get \"" + s.base() + "/redir/2\": refused: redirect chain too long");
}

TEST(HttpClient, FileCookieJarPersists) {
  ScriptServer s;
  testing::TempDir dir;
  auto jar = std::make_shared<FileCookieJar>(dir.file("cookies.json"));
  ASSERT_TRUE(get(client(jar), s.base() + "/cookie/set"));
  auto echo = get(client(jar), s.base() + "/cookie/echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "sid=abc; tmp=1");
  // A new jar from the same file keeps the persistent cookie only.
  auto again = std::make_shared<FileCookieJar>(dir.file("cookies.json"));
  auto echo2 = get(client(again), s.base() + "/cookie/echo");
  ASSERT_TRUE(echo2);
  EXPECT_EQ(echo2->body, "sid=abc");
}

// A method, header name or value that could end a line of the head early
// is refused before anything is sent.
TEST(HttpClient, RefusesHeadTextThatCouldInjectLines) {
  ScriptServer s;
  struct Case {
    const char* name;
    std::string method, key, value, err;
  } cases[] = {
      {"CRLF in a value", "GET", "X-Trace", "a\r\nX-Injected: 1",
       "net/http: invalid header field value for \"X-Trace\""},
      {"LF in a value", "GET", "X-Trace", "a\nb", "net/http: invalid header field value for \"X-Trace\""},
      {"NUL in a value", "GET", "X-Trace", std::string("a\0b", 3),
       "net/http: invalid header field value for \"X-Trace\""},
      {"line break in a name", "GET", "X-A\r\nX-B", "v", "net/http: invalid header field name \"X-A\\r\\nX-B\""},
      {"space in a name", "GET", "X A", "v", "net/http: invalid header field name \"X A\""},
      {"line in the method", "GET / HTTP/1.1\r\nX: y\r\n\r\nGET", "X-Ok", "v",
       "net/http: invalid method \"GET / HTTP/1.1\\r\\nX: y\\r\\n\\r\\nGET\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.url = *parseUrl(s.base() + "/ok");
    r.header.add(c.key, c.value);
    auto got = runSync(client().send(Context::background(), r));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.err), std::string::npos) << got.error().text();
  }
  EXPECT_TRUE(s.heads.empty());
  // Tabs and bytes above 0x7f are ordinary value text.
  Request ok;
  ok.url = *parseUrl(s.base() + "/ok");
  ok.header.add("X-Trace", "a\tb \xc3\xa9");
  ASSERT_TRUE(runSync(client().send(Context::background(), ok)));
  ASSERT_EQ(s.heads.size(), 1u);
  EXPECT_NE(s.heads[0].find("X-Trace: a\tb \xc3\xa9\r\n"), std::string::npos);
}

TEST(HttpClient, DialErrorsReadLikeGo) {
  auto r = get(client(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace lumarin::http
