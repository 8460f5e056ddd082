#include "engines/proto/mux/mux_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "engines/proto/common/async_event.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/mux/frame_codec.h"

namespace lumarin::proto {
namespace {

using namespace mux;

// An in-memory stream pair: what one end writes, the other reads.
struct Pipe {
  struct Dir {
    std::vector<uint8_t> buf;
    bool eof = false;
    AsyncEvent ev;
  };
  Dir toServer, toClient;
  bool closed = false;
};

class PipeEnd final : public StreamConn {
 public:
  PipeEnd(std::shared_ptr<Pipe> p, bool client) : p_(std::move(p)), client_(client) {}
  ~PipeEnd() override { close(); }
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto p = p_;
    Pipe::Dir& in = client_ ? p->toClient : p->toServer;
    for (;;) {
      if (closedHere_) co_return fail(closedConnError());
      if (!in.buf.empty()) {
        size_t n = std::min(buf.size(), in.buf.size());
        std::copy_n(in.buf.begin(), n, buf.begin());
        in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<long>(n));
        co_return n;
      }
      if (in.eof) co_return fail(eofError());
      co_await in.ev.wait();
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    Pipe::Dir& out = client_ ? p_->toServer : p_->toClient;
    if (closedHere_ || out.eof) co_return fail(systemError(EPIPE));
    out.buf.insert(out.buf.end(), buf.begin(), buf.end());
    out.ev.notifyAll();
    co_return buf.size();
  }
  Task<Error> closeWrite() override {
    Pipe::Dir& out = client_ ? p_->toServer : p_->toClient;
    out.eof = true;
    out.ev.notifyAll();
    co_return Error{};
  }
  Error closeRead() override { return {}; }
  Error close() override {
    if (closedHere_) return {};
    closedHere_ = true;
    for (Pipe::Dir* d : {&p_->toServer, &p_->toClient}) {
      d->eof = true;
      d->ev.notifyAll();
    }
    return {};
  }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"127.0.0.1", 1}; }
  HostPort remoteAddr() const override { return {"127.0.0.1", 2}; }

 private:
  std::shared_ptr<Pipe> p_;
  bool client_;
  bool closedHere_ = false;
};

// A Mux.Cool server on the far end of each pipe: it logs every frame as
// "id:status[:data]" and echoes data of sessions to port 7, ends sessions
// to port 13 with the error flag, and answers an End with its own.
struct FakeServer {
  struct Conn {
    std::shared_ptr<Pipe> pipe;
    std::unique_ptr<PipeEnd> end;
    std::vector<std::string> log;
    std::map<uint16_t, uint16_t> ports;
  };
  std::vector<std::shared_ptr<Conn>> conns;
  TaskGroup tasks{"fake mux server"};
  std::string refuse;  // non-empty: connects fail with this

  static Task<void> send(Conn& c, std::vector<uint8_t> frames) { co_await c.end->write(frames); }

  static Task<void> serve(std::shared_ptr<Conn> c) {
    FrameDecoder dec;
    for (;;) {
      auto f = dec.next();
      if (!f) co_return;
      if (!*f) {
        auto space = dec.space();
        auto r = co_await c->end->read(space);
        if (!r) {
          c->log.push_back("eof");
          co_return;
        }
        dec.commit(*r);
        continue;
      }
      const Frame& fr = **f;
      std::string entry = std::to_string(fr.id) + ":" + std::to_string(static_cast<int>(fr.status));
      if (fr.hasData()) entry += ":" + std::string(fr.data.begin(), fr.data.end());
      c->log.push_back(entry);
      if (fr.status == Status::New) c->ports[fr.id] = fr.target->port;
      std::vector<uint8_t> reply;
      uint16_t port = c->ports[fr.id];
      if (fr.status == Status::New && port == 13) appendEnd(reply, fr.id, true);
      if ((fr.status == Status::New || fr.status == Status::Keep) && fr.hasData() && port == 7)
        appendKeep(reply, fr.id, fr.data);
      if (fr.status == Status::End) appendEnd(reply, fr.id, false);
      if (!reply.empty()) co_await c->end->write(reply);
    }
  }
};

// Connects a pipe to the fake server, stamping the dial's trace as a TCP
// carrier would.
Task<Result<StreamConnPtr>> connectFake(FakeServer* server, Context ctx) {
  if (!server->refuse.empty()) co_return fail(Error::make(server->refuse));
  if (auto* tr = dialTrace(ctx)) {
    DialTrace::mark(tr->tcpConnected, Runtime::get().clock().now());
    tr->firstHop = "server.test:443";
  }
  auto c = std::make_shared<FakeServer::Conn>();
  c->pipe = std::make_shared<Pipe>();
  c->end = std::make_unique<PipeEnd>(c->pipe, false);
  server->conns.push_back(c);
  server->tasks.spawn(FakeServer::serve(c), "fake server conn");
  co_return std::make_unique<PipeEnd>(c->pipe, true);
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class MuxClientTest : public ::testing::Test {
 protected:
  MuxClientTest() { Runtime::get().setClock(clock_); }
  ~MuxClientTest() override {
    blockOn([](MuxClientTest* t) -> Task<void> {
      if (t->client_) co_await t->client_->shutdown();
      t->client_.reset();
      co_await t->server_.tasks.shutdown();
      t->server_.conns.clear();
    }(this));
    Runtime::get().resetForTests();
  }

  void start(MuxOptions o = {}) {
    auto ep = std::make_shared<const StreamEndpoint>(StreamEndpoint{
        {ConnType::Tunneled, "server.test:443"}, [this](Context ctx) { return connectFake(&server_, ctx); }});
    client_ = std::make_shared<MuxClient>(ep, o);
  }
  StreamConnPtr dial(const std::string& target, Context ctx = {}) {
    auto c = blockOn(client_->dialStream(ctx, target));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::string read(StreamConn& c, size_t n) {
    std::string got;
    std::vector<uint8_t> buf(n);
    while (got.size() < n) {
      auto r = blockOn(c.read(std::span(buf).first(n - got.size())));
      if (!r) return got + "<" + r.error().text() + ">";
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    return got;
  }
  // The server's log once the loop has nothing more to run (every frame
  // queued so far has crossed the pipe and been read).
  std::vector<std::string> log(size_t conn = 0) {
    settle();
    return server_.conns.at(conn)->log;
  }
  // Runs the loop until a pass changes nothing a test can see; bounded.
  void settle() {
    for (int i = 0; i < 100; ++i) {
      size_t before = 0;
      for (auto& c : server_.conns) before += c->log.size();
      drainLoop();
      drainLoop();
      drainLoop();
      size_t after = 0;
      for (auto& c : server_.conns) after += c->log.size();
      if (after == before) return;
    }
  }
  void destroy(StreamConnPtr& c) {
    blockOn([](StreamConnPtr p) -> Task<void> {
      p.reset();
      co_return;
    }(std::move(c)));
  }
  void advance(Duration d) {
    clock_->advance(d);
    settle();
  }
  size_t connections() {
    return blockOn([](MuxClient* c) -> Task<size_t> { co_return c->connections(); }(client_.get()));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FakeServer server_;
  MuxClientPtr client_;
};

TEST_F(MuxClientTest, NewFrameCarriesTheFirstWriteAndDataComesBack) {
  start();
  auto trace = std::make_shared<DialTrace>();
  auto a = dial("10.0.0.1:7", Context().withValue(kDialTrace, trace));
  auto b = dial("10.0.0.2:7");
  EXPECT_EQ(connections(), 1u);
  EXPECT_TRUE(log().empty());  // nothing until the first write
  ASSERT_TRUE(blockOn(a->write(bytes("hello"))));
  ASSERT_TRUE(blockOn(b->write(bytes("world"))));
  ASSERT_TRUE(blockOn(a->write(bytes("again"))));
  EXPECT_EQ(read(*a, 10), "helloagain");
  EXPECT_EQ(read(*b, 5), "world");
  EXPECT_TRUE(trace->firstByteBack);
  // The session's trace has the carrier's milestones.
  EXPECT_TRUE(trace->tcpConnected);
  EXPECT_EQ(trace->firstHop, "server.test:443");
  EXPECT_EQ(log(), (std::vector<std::string>{"1:1:hello", "2:1:world", "1:2:again"}));
  // A write larger than a frame goes as several Keep frames, in order.
  std::string big(20000, 'z');
  ASSERT_TRUE(blockOn(a->write(bytes(big))));
  EXPECT_EQ(read(*a, big.size()), big);
  destroy(a);
  destroy(b);
  EXPECT_EQ(log().back(), "2:3");
}

TEST_F(MuxClientTest, NewFrameTiming) {
  struct Case {
    const char* what;
    HeaderTiming timing;
    bool ctxSilent;
    Duration wait;
  } cases[] = {
      {"client-silent option", {true, {}}, false, {}},
      {"client-silent marker", {}, true, {}},
      {"client data wait", {false, 50ms}, false, 50ms},
  };
  for (const auto& c : cases) {
    server_.conns.clear();
    start({.timing = c.timing});
    auto s = dial("10.0.0.1:9", c.ctxSilent ? Context().withValue(kClientSilent, true) : Context());
    if (c.wait > Duration::zero()) {
      advance(c.wait - 1ms);
      EXPECT_TRUE(log().empty()) << c.what;
      advance(1ms);
    }
    EXPECT_EQ(log(), std::vector<std::string>{"1:1"}) << c.what;
    ASSERT_TRUE(blockOn(s->write(bytes("x"))));
    EXPECT_EQ(log(), (std::vector<std::string>{"1:1", "1:2:x"})) << c.what;
    destroy(s);
    blockOn(client_->shutdown());
  }
  // A zero-length write sends New alone.
  start();
  auto s = dial("10.0.0.1:9");
  ASSERT_TRUE(blockOn(s->write({})));
  ASSERT_TRUE(blockOn(s->write({})));
  EXPECT_EQ(log(server_.conns.size() - 1), std::vector<std::string>{"1:1"});
  destroy(s);
}

TEST_F(MuxClientTest, HalfCloseErrorFlagAndCarrierLoss) {
  start();
  auto s = dial("10.0.0.1:7");
  ASSERT_TRUE(blockOn(s->write(bytes("ping"))));
  EXPECT_FALSE(blockOn(s->closeWrite()));
  // The server answers our End with its own after the echo.
  EXPECT_EQ(read(*s, 5), "ping<EOF>");
  EXPECT_FALSE(blockOn(s->write(bytes("late"))));
  EXPECT_EQ(log(), (std::vector<std::string>{"1:1:ping", "1:3"}));

  auto refused = dial("10.0.0.1:13");
  ASSERT_TRUE(blockOn(refused->write(bytes("x"))));
  std::string got = read(*refused, 1);
  EXPECT_EQ(got, "<mux: the server ended the session with an error>");

  auto other = dial("10.0.0.1:9");
  ASSERT_TRUE(blockOn(other->write(bytes("y"))));
  blockOn([](FakeServer* sv) -> Task<void> {
    sv->conns[0]->end->close();
    co_return;
  }(&server_));
  std::vector<uint8_t> buf(10);
  auto r = blockOn(other->read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mux: the server closed the connection");
  EXPECT_EQ(errorKind(r.error()), ErrorKind::TransportClosed);
  EXPECT_FALSE(blockOn(other->write(bytes("z"))));
  EXPECT_EQ(connections(), 0u);
  // The next dial opens a new carrier.
  auto fresh = dial("10.0.0.1:7");
  ASSERT_TRUE(blockOn(fresh->write(bytes("new"))));
  EXPECT_EQ(read(*fresh, 3), "new");
  EXPECT_EQ(server_.conns.size(), 2u);
  for (auto* c : {&s, &refused, &other, &fresh}) destroy(*c);
}

TEST_F(MuxClientTest, ConcurrencyAndLifetimeLimitsOpenNewCarriers) {
  start({.concurrency = 3, .maxSessionsPerConnection = 5});
  std::vector<StreamConnPtr> open;
  for (int i = 0; i < 7; ++i) open.push_back(dial("10.0.0.1:9"));
  EXPECT_EQ(connections(), 3u);  // 3 + 3 + 1
  for (auto& c : open) destroy(c);
  // The carriers have taken 3, 3 and 1 of their 5 sessions: eight more fit,
  // one after the other; the ninth needs a new carrier.
  for (int i = 0; i < 9; ++i) {
    auto c = dial("10.0.0.1:9");
    EXPECT_EQ(server_.conns.size(), i < 8 ? 3u : 4u) << i;
    destroy(c);
  }
}

TEST_F(MuxClientTest, IdleCarrierClosesAndKeepAliveFlows) {
  start({.idleTimeout = 16s, .keepAliveInterval = 10s});
  auto s = dial("10.0.0.1:9");
  ASSERT_TRUE(blockOn(s->write(bytes("a"))));
  advance(10s);
  EXPECT_EQ(log(), (std::vector<std::string>{"1:1:a", "0:4"}));
  destroy(s);
  advance(15s);
  EXPECT_EQ(connections(), 1u);
  advance(1s);
  EXPECT_EQ(connections(), 0u);
  EXPECT_EQ(log().back(), "eof");
}

// A session nobody reads holds up the carrier until the stall timeout drops
// it; the other sessions then flow again.
TEST_F(MuxClientTest, UnreadSessionIsDroppedAfterTheStallTimeout) {
  start({.sessionBuffer = 16, .stallTimeout = 5s});
  auto unread = dial("10.0.0.1:7");
  auto other = dial("10.0.0.2:7");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(blockOn(unread->write(bytes("0123456789"))));
  ASSERT_TRUE(blockOn(other->write(bytes("b"))));
  settle();
  bool got = false;
  TaskGroup reads("other read");
  reads.spawn(
      [](StreamConn* c, bool* done) -> Task<void> {
        std::vector<uint8_t> buf(1);
        if (co_await c->read(buf)) *done = true;
      }(other.get(), &got),
      "other read");
  settle();
  EXPECT_FALSE(got);  // behind the unread session's third frame
  advance(5s);
  EXPECT_TRUE(got);
  EXPECT_EQ(read(*unread, 1), "<mux: session dropped: its reader did not keep up with the connection>");
  EXPECT_EQ(log().back(), "1:3");
  reads.join();
  destroy(unread);
  destroy(other);
}

TEST_F(MuxClientTest, CarrierDialFailureReachesEveryWaitingDial) {
  server_.refuse = "dial tcp: connection refused";
  start();
  auto r = blockOn(client_->dialStream({}, "10.0.0.1:7"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp: connection refused");
  EXPECT_EQ(connections(), 0u);
  EXPECT_EQ(blockOn(client_->dialStream({}, "no-port")).error().text(),
            "invalid target address: address no-port: missing port in address");
}

TEST_F(MuxClientTest, DatagramsKeepTheirBoundariesOnCarriersOfTheirOwn) {
  start({.xudpConcurrency = 2});
  auto tcp = dial("10.0.0.1:7");
  auto u1 = blockOn(client_->dialPacket({}, "10.0.0.9:7"));
  auto u2 = blockOn(client_->dialPacket({}, "10.0.0.8:7"));
  auto u3 = blockOn(client_->dialPacket({}, "10.0.0.7:7"));
  ASSERT_TRUE(u1 && u2 && u3);
  EXPECT_EQ(connections(), 3u);  // TCP, then UDP two by two
  for (const std::string d : {"one", "", "three"}) ASSERT_TRUE(blockOn((*u1)->write(bytes(d))));
  std::vector<uint8_t> buf(100);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = blockOn((*u1)->read(buf));
    ASSERT_TRUE(r) << r.error().text();
    got.emplace_back(buf.begin(), buf.begin() + *r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ((*u1)->remoteAddr().str(), "10.0.0.9:7");
  blockOn([](std::vector<ConnPtr> v) -> Task<void> {
    v.clear();
    co_return;
  }([&] {
            std::vector<ConnPtr> v;
            for (auto* u : {&u1, &u2, &u3}) v.push_back(std::move(**u));
            return v;
          }()));
  destroy(tcp);
}

}  // namespace
}  // namespace lumarin::proto
