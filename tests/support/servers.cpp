#include "support/servers.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/task_group.h"

namespace lumarin::testing {

using asio::ip::tcp;
using asio::ip::udp;
namespace websocket = boost::beast::websocket;

// Closes an Asio object on the loop, where it lives, and waits.
template <class F>
void onLoop(F f) {
  blockOn([](F f) -> Task<void> {
    f();
    co_return;
  }(std::move(f)));
}

// Stops a server's tasks (each connection and the accept loop) and waits a
// bounded time for them; the caller then closes what is left on the loop.
static void stopTasks(TaskGroup& tasks) {
  if (!tasks.join(std::chrono::seconds(10))) std::fprintf(stderr, "a test server's task did not end in 10s\n");
}

struct TcpEcho::Impl {
  TaskGroup tasks{"tcp echo"};
  std::string greeting;
  tcp::acceptor acceptor{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
};

namespace {

// What the echo's reader has taken and its writer not yet sent back.
struct EchoBacklog {
  std::deque<std::vector<uint8_t>> chunks;
  bool ended = false;
  asio::steady_timer wake{Runtime::get().executor()};
};

// The reader never waits for the writer: a relay that writes with blocking
// sockets (microsocks) stops reading our answer while its write to us waits,
// and an echo that stopped reading until its answer was taken would deadlock
// with it once megabytes flow both ways.
Task<void> echoReader(StreamConn& c, EchoBacklog& b) {
  for (;;) {
    std::vector<uint8_t> buf(1 << 16);
    auto n = co_await c.read(buf);
    if (!n) break;
    buf.resize(*n);
    b.chunks.push_back(std::move(buf));
    b.wake.cancel();
  }
  b.ended = true;
  b.wake.cancel();
}

Task<void> echoWriter(StreamConn& c, EchoBacklog& b) {
  for (;;) {
    while (!b.chunks.empty()) {
      auto chunk = std::move(b.chunks.front());
      b.chunks.pop_front();
      if (!co_await c.write(chunk)) {
        c.close();  // ends the reader too
        co_return;
      }
    }
    if (b.ended) break;
    b.wake.expires_at(asio::steady_timer::time_point::max());
    co_await b.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await c.closeWrite();
}

Task<void> echoConn(StreamConnPtr c, std::string greeting) {
  using namespace asio::experimental::awaitable_operators;
  if (!greeting.empty() && !co_await c->write({reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size()}))
    co_return;
  EchoBacklog backlog;
  co_await (echoReader(*c, backlog) && echoWriter(*c, backlog));
}

Task<void> acceptLoop(std::shared_ptr<TcpEcho::Impl> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    self->tasks.spawn(echoConn(makeTcpConn(std::move(sock)), self->greeting), "tcp echo conn");
  }
}

}  // namespace

TcpEcho::TcpEcho(std::string greeting) : impl_(std::make_shared<Impl>()) {
  impl_->greeting = std::move(greeting);
  impl_->tasks.spawn(acceptLoop(impl_), "tcp echo");
}
TcpEcho::~TcpEcho() {
  stopTasks(impl_->tasks);
  onLoop([i = impl_] { i->acceptor.close(); });
}
uint16_t TcpEcho::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TcpEcho::address() const { return "127.0.0.1:" + std::to_string(port()); }

struct UdpEcho::Impl {
  TaskGroup tasks{"udp echo"};
  udp::socket sock{Runtime::get().executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

namespace {
Task<void> udpServe(std::shared_ptr<UdpEcho::Impl> self) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await self->sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !self->sock.is_open()) co_return;
    if (ec) continue;
    co_await self->sock.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}
}  // namespace

UdpEcho::UdpEcho() : impl_(std::make_shared<Impl>()) { impl_->tasks.spawn(udpServe(impl_), "udp echo"); }
UdpEcho::~UdpEcho() {
  stopTasks(impl_->tasks);
  onLoop([i = impl_] { i->sock.close(); });
}
HostPort UdpEcho::address() const { return {"127.0.0.1", impl_->sock.local_endpoint().port()}; }

struct WsEcho::Impl {
  TaskGroup tasks{"ws echo"};
  bool tls = false;
  tcp::acceptor acceptor{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  std::unique_ptr<asio::ssl::context> ssl;
  mutable std::mutex mu;
  std::vector<size_t> sizes;
};

namespace {

template <class Stream>
Task<void> wsEchoLoop(std::shared_ptr<WsEcho::Impl> self, websocket::stream<Stream>& ws) {
  ws.binary(true);
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  boost::beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // a close frame was answered by the read, or the stream ended
    {
      std::lock_guard lk(self->mu);
      self->sizes.push_back(n);
    }
    auto [wec, wn] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buf.consume(n);
  }
}

Task<void> wsServe(std::shared_ptr<WsEcho::Impl> self, tcp::socket sock) {
  if (self->tls) {
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(sock), *self->ssl);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    co_await wsEchoLoop(self, ws);
  } else {
    websocket::stream<tcp::socket> ws(std::move(sock));
    co_await wsEchoLoop(self, ws);
  }
}

Task<void> wsAccept(std::shared_ptr<WsEcho::Impl> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    self->tasks.spawn(wsServe(self, std::move(sock)), "ws echo conn");
  }
}

}  // namespace

WsEcho::WsEcho(bool tls) : impl_(std::make_shared<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    const TestCA& ca = TestCA::get();
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(ca.serverCertFile);
    impl_->ssl->use_private_key_file(ca.serverKeyFile, asio::ssl::context::pem);
  }
  impl_->tasks.spawn(wsAccept(impl_), "ws echo");
}
WsEcho::~WsEcho() {
  stopTasks(impl_->tasks);
  onLoop([i = impl_] { i->acceptor.close(); });
}
uint16_t WsEcho::port() const { return impl_->acceptor.local_endpoint().port(); }
std::vector<size_t> WsEcho::messageSizes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sizes;
}

std::string RecordedRequest::header(const std::string& name) const {
  std::string lowerHead = head, lowerName = name + ":";
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lowerHead.find("\r\n" + lowerName);
  if (at == std::string::npos) return {};
  size_t start = at + 2 + lowerName.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

struct HttpServer::Impl {
  TaskGroup tasks{"http server"};
  Handler handler;
  tcp::acceptor acceptor{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
};

namespace {

Task<void> httpServe(std::shared_ptr<HttpServer::Impl> self, StreamConnPtr c) {
  std::string data;
  std::vector<uint8_t> buf(16384);
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await c->read(buf);
    if (!n) co_return;
    data.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  RecordedRequest r;
  r.head = data.substr(0, headEnd + 2);
  r.method = r.head.substr(0, r.head.find(' '));
  r.target = r.head.substr(r.method.size() + 1, r.head.find(' ', r.method.size() + 1) - r.method.size() - 1);
  size_t want = 0;
  if (std::string cl = r.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
  r.body = data.substr(headEnd + 4);
  while (r.body.size() < want) {
    auto n = co_await c->read(buf);
    if (!n) break;
    r.body.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  std::string out = self->handler(r);
  {
    std::lock_guard lk(self->mu);
    self->requests.push_back(r);
  }
  co_await c->write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  co_await c->closeWrite();
  c->close();
}

Task<void> httpAccept(std::shared_ptr<HttpServer::Impl> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    self->tasks.spawn(httpServe(self, makeTcpConn(std::move(sock))), "http server conn");
  }
}

}  // namespace

HttpServer::HttpServer(Handler h) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  impl_->tasks.spawn(httpAccept(impl_), "http server");
}
HttpServer::~HttpServer() {
  stopTasks(impl_->tasks);
  onLoop([i = impl_] { i->acceptor.close(); });
}
uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string HttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::string httpResponse(const std::string& status, const std::string& body, const std::string& extraHeaders) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

const TestCA& TestCA::get() {
  static TestCA* ca = [] {
    static TempDir dir;  // lives for the process
    auto* c = new TestCA();
    c->caCertFile = dir.file("ca.pem");
    c->serverCertFile = dir.file("server.pem");
    c->serverKeyFile = dir.file("server.key");
    std::string d = dir.path();
    writeFile(dir.file("ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n");
    std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Lumarin Test CA' >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' >/dev/null 2>&1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
    c->caPem = readFile(c->caCertFile);
    return c;
  }();
  return *ca;
}

std::string dnsAAnswer(const std::string& name, std::array<uint8_t, 4> address) {
  // Header: id 0, response with recursion desired and available, one
  // question, one answer.
  std::string m("\x00\x00\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m += char(dot - start);
    m += name.substr(start, dot - start);
    start = dot + 1;
  }
  m += std::string("\x00\x00\x01\x00\x01", 5);  // root, type A, class IN
  // The answer: a pointer to the question's name, A, IN, TTL 60, 4 bytes.
  m += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
  m.append(reinterpret_cast<const char*>(address.data()), address.size());
  return m;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

Task<Error> writeAll(StreamConn* c, std::span<const uint8_t> data) {
  // Odd-sized writes so that frames and chunks do not line up with the payload.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 50000);
    auto w = co_await c->write(data.first(n));
    if (!w) co_return w.error();
    data = data.subspan(n);
  }
  co_return Error{};
}

Task<Result<std::vector<uint8_t>>> readExactly(StreamConn* c, size_t want) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(30000);
  while (got.size() < want) {
    auto n = co_await c->read(buf);
    if (!n) co_return fail(n.error());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return got;
}

Task<Result<std::vector<uint8_t>>> readToEof(StreamConn* c) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(30000);
  for (;;) {
    auto n = co_await c->read(buf);
    if (!n) {
      if (n.error().sameAs(eofError())) co_return got;
      co_return fail(n.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

}  // namespace lumarin::testing
