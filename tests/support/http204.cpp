#include "support/http204.h"

#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/task_group.h"

namespace lumarin::testing {

using asio::ip::tcp;

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<void> runOnLoop(std::function<void()> f) {
  f();
  co_return;
}

}  // namespace

struct Http204::Impl {
  std::chrono::milliseconds delay;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<TaskGroup> tasks;
  std::atomic<size_t> requests{0};
};

namespace {

Task<void> answer(std::shared_ptr<Http204::Impl> self, StreamConnPtr c) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->read(buf);
    if (!n) co_return;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  self->requests++;
  if (self->delay.count() > 0 && !co_await sleepFor(self->delay)) co_return;
  co_await c->write(bytes("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"));
  co_await c->closeWrite();
  while (co_await c->read(buf)) {
  }
}

Task<void> serve(std::shared_ptr<Http204::Impl> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    self->tasks->spawn(answer(self, makeTcpConn(std::move(sock))), "http 204 conn");
  }
}

}  // namespace

Http204::Http204(std::chrono::milliseconds delay) : impl_(std::make_shared<Impl>()) {
  impl_->delay = delay;
  blockOn(runOnLoop([this] {
    impl_->acceptor.emplace(Runtime::get().executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = impl_->acceptor->local_endpoint().port();
  }));
  impl_->tasks = std::make_unique<TaskGroup>("http 204");
  impl_->tasks->spawn(serve(impl_), "http 204 accept");
}

Http204::~Http204() { stop(); }

std::string Http204::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }
size_t Http204::requests() const { return impl_->requests; }

void Http204::stop() {
  if (!impl_->tasks) return;
  blockOn(runOnLoop([i = impl_] {
    boost::system::error_code ec;
    if (i->acceptor) i->acceptor->close(ec);
  }));
  impl_->tasks->join();
  impl_->tasks.reset();
  blockOn(runOnLoop([i = impl_] { i->acceptor.reset(); }));
}

bool Http204::start() {
  if (impl_->tasks) return true;
  bool ok = false;
  blockOn(runOnLoop([&] {
    boost::system::error_code ec;
    tcp::acceptor a(Runtime::get().executor());
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    impl_->acceptor.emplace(std::move(a));
    ok = true;
  }));
  if (!ok) return false;
  impl_->tasks = std::make_unique<TaskGroup>("http 204");
  impl_->tasks->spawn(serve(impl_), "http 204 accept");
  return true;
}

struct DelayRelay::Impl {
  HostPort target;
  std::chrono::milliseconds delay;
  std::optional<tcp::acceptor> acceptor;
  TaskGroup tasks{"delay relay"};
};

namespace {

// Moves from -> to, each chunk after the delay; then half-closes.
Task<void> pump(std::shared_ptr<DelayRelay::Impl> self, std::shared_ptr<StreamConn> from, std::shared_ptr<StreamConn> to) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await from->read(buf);
    if (!n) break;
    if (!co_await sleepFor(self->delay)) co_return;
    if (!co_await to->write({buf.data(), *n})) break;
  }
  co_await to->closeWrite();
}

Task<void> relay(std::shared_ptr<DelayRelay::Impl> self, StreamConnPtr client) {
  auto up = co_await dialTcp(self->tasks.context(), self->target.str());
  if (!up) co_return;
  std::shared_ptr<StreamConn> a = std::move(client), b = std::move(*up);
  self->tasks.spawn(pump(self, a, b), "delay relay up");
  self->tasks.spawn(pump(self, b, a), "delay relay down");
}

Task<void> relayAccept(std::shared_ptr<DelayRelay::Impl> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    self->tasks.spawn(relay(self, makeTcpConn(std::move(sock))), "delay relay conn");
  }
}

}  // namespace

DelayRelay::DelayRelay(HostPort target, std::chrono::milliseconds delay) : impl_(std::make_shared<Impl>()) {
  impl_->target = std::move(target);
  impl_->delay = delay;
  blockOn(runOnLoop([this] {
    impl_->acceptor.emplace(Runtime::get().executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = impl_->acceptor->local_endpoint().port();
  }));
  impl_->tasks.spawn(relayAccept(impl_), "delay relay accept");
}

DelayRelay::~DelayRelay() {
  blockOn(runOnLoop([i = impl_] {
    boost::system::error_code ec;
    i->acceptor->close(ec);
  }));
  impl_->tasks.join();
}

}  // namespace lumarin::testing
