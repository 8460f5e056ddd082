// The instance end to end on loopback: dispatch through freedom with its
// hooks, half-close and interrupt, the idle timeout, the UDP dispatcher, a
// client-owned handler, the blackhole, single-outbound builds.
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/xray/context_slots.h"
#include "engines/xray/instance.h"
#include "engines/xray/link_conn.h"
#include "engines/xray/loader.h"
#include "support/nginx.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::xray {
namespace {

namespace t = lumarin::testing;
using tcp = asio::ip::tcp;

std::shared_ptr<Instance> startInstance(const std::string& doc, InstanceDeps deps = {}) {
  auto cfg = loadConfig(doc);
  EXPECT_TRUE(cfg) << cfg.error().text();
  if (!cfg) return nullptr;
  auto inst = Instance::create(*cfg, std::move(deps));
  EXPECT_TRUE(inst) << inst.error().text();
  if (!inst) return nullptr;
  Error e = (*inst)->start();
  EXPECT_FALSE(e) << e.text();
  return *inst;
}

std::span<const uint8_t> span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<Result<std::string>> readToEnd(StreamConn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await c.read(buf);
    if (!r) {
      if (is(r.error(), eofError())) co_return out;
      co_return fail(r.error());
    }
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

// A TCP server that takes one connection and reports when the first bytes
// arrived and when the engine closed it (the read on its side ends), with
// what it received.
struct HoldServer {
  tcp::acceptor acceptor{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  std::promise<void> gotData;
  std::promise<std::string> closed;
  TaskGroup tasks{"hold server"};
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  HoldServer() {
    tasks.spawn(
        [](HoldServer* s) -> Task<void> {
          auto [ec, sock] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::string got;
          char buf[1024];
          for (;;) {
            auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            if (got.empty()) s->gotData.set_value();
            got.append(buf, n);
          }
          s->closed.set_value(got);
        }(this),
        "hold server");
  }
  ~HoldServer() {
    blockOn([](tcp::acceptor& a) -> Task<void> {
      a.close();
      co_return;
    }(acceptor));
    tasks.join();
  }
};

// Through freedom to an echo: the data comes back, the caller's end of
// stream reaches the server, the server's reaches the caller. Every hook saw
// the one connection, the carrier slot recorded it and took the connection
// when the flow ended.
TEST(Engine, FreedomFlowWithHooksAndHalfClose) {
  t::TcpEcho echo;
  std::atomic<int> controlled{0}, wrapped{0};
  std::vector<std::string> dialed;
  std::mutex mu;
  InstanceDeps deps;
  deps.hooks.socketController = [&](int fd) {
    EXPECT_GE(fd, 0);
    ++controlled;
    return Error{};
  };
  deps.hooks.carrierDial = [&](const Context& ctx, int, const HostPort& server) {
    std::lock_guard lk(mu);
    const auto* probe = ctx.value(kLivenessProbe);
    dialed.push_back(server.str() + (probe && *probe ? " probe" : ""));
  };
  deps.hooks.systemDialerWrapper = [&](const Context&, int, StreamConnPtr c) {
    ++wrapped;
    return c;
  };
  auto inst = startInstance(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})", deps);
  ASSERT_TRUE(inst);
  auto slot = std::make_shared<CarrierSlot>();
  std::promise<void> heldConn;
  StreamConnPtr held;
  int fdWhileUp = -1;
  slot->setHolder([&](StreamConnPtr c) {
    held = std::move(c);
    heldConn.set_value();
  });
  auto got = blockOn([](std::shared_ptr<Instance> inst, std::string target, std::shared_ptr<CarrierSlot> slot,
                        int& fd) -> Task<Result<std::string>> {
    Context ctx = inst->context().withValue(kCarrierSlot, slot).withValue(kLivenessProbe, true);
    auto hp = parseHostPort(target);
    auto d = inst->dispatcher()->dispatch(ctx, {Network::Tcp, *hp});
    if (!d) co_return fail(d.error());
    EXPECT_EQ(d->outboundTag, "direct");
    auto conn = newLinkConn(d->link, *hp);
    auto w = co_await conn->write(span("hello, echo"));
    if (!w) co_return fail(w.error());
    uint8_t buf[11];
    size_t n = 0;
    while (n < sizeof buf) {
      auto r = co_await conn->read(std::span<uint8_t>(buf + n, sizeof buf - n));
      if (!r) co_return fail(r.error());
      n += *r;
    }
    fd = slot->fd();
    co_await conn->closeWrite();  // the echo half-closes after our end of stream
    auto rest = co_await readToEnd(*conn);
    if (!rest) co_return fail(rest.error());
    co_return std::string(reinterpret_cast<char*>(buf), n) + "|" + *rest;
  }(inst, echo.address(), slot, fdWhileUp));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "hello, echo|");
  ASSERT_EQ(heldConn.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(fdWhileUp, 0);
  EXPECT_EQ(slot->fd(), -1);
  EXPECT_EQ(controlled.load(), 1);
  EXPECT_EQ(wrapped.load(), 1);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(dialed, std::vector<std::string>{echo.address() + " probe"});
  }
  blockOn([](StreamConnPtr c) -> Task<void> {
    c->close();
    co_return;
  }(std::move(held)));
  blockOn(inst->close());
}

// A flow ends from the caller's side three ways: interrupting the link,
// cancelling its context, closing the instance. Each time the server sees
// its connection end and the outbound carries nothing after.
TEST(Engine, InterruptCancelAndCloseEndTheServersConnection) {
  for (const char* how : {"interrupt", "cancel", "close"}) {
    SCOPED_TRACE(how);
    HoldServer server;
    auto inst = startInstance(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})");
    ASSERT_TRUE(inst);
    auto [ctx, cancel] = withCancel(inst->context());
    auto hp = parseHostPort(server.address());
    auto d = inst->dispatcher()->dispatch(ctx, {Network::Tcp, *hp});
    ASSERT_TRUE(d) << d.error().text();
    auto up = blockOn(d->link.writer->write(copyToBuffers(span("partial request"))));
    EXPECT_FALSE(up);
    auto fut = server.closed.get_future();
    // An interrupt drops what is still queued: end the flow once it moved.
    ASSERT_EQ(server.gotData.get_future().wait_for(10s), std::future_status::ready);
    std::string h = how;
    if (h == "interrupt") d->link.interrupt();
    else if (h == "cancel") cancel();
    else blockOn(inst->close());
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "partial request");
    auto r = blockOn(d->link.reader->read());
    EXPECT_FALSE(r);
    blockOn(inst->close());
    cancel();
  }
}

// A refused dial reaches the caller through the link and the error sink,
// with its kind readable, and the process-wide log handler at level info.
TEST(Engine, DialErrorsReachTheSinkTheLinkAndTheLog) {
  uint16_t dead = t::freeTcpPort();
  std::mutex mu;
  std::vector<std::string> lines;
  Globals::get().setLogHandler([&](LogSeverity s, std::string_view m) {
    std::lock_guard lk(mu);
    lines.push_back(std::string(severityName(s)) + " " + std::string(m));
  });
  auto inst = startInstance(R"({"log": {"loglevel": "info"}, "outbounds": [{"tag": "direct", "protocol": "freedom"}]})");
  ASSERT_TRUE(inst);
  auto sink = std::make_shared<FirstErrorSink>();
  Context ctx = inst->context().withValue(kOutboundErrorSink, std::shared_ptr<OutboundErrorSink>(sink));
  auto d = inst->dispatcher()->dispatch(ctx, {Network::Tcp, {"127.0.0.1", dead}});
  ASSERT_TRUE(d);
  auto r = blockOn(d->link.reader->read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), format("dial tcp 127.0.0.1:%d: connect: connection refused", dead));
  EXPECT_EQ(proto::errorKind(sink->first()), proto::ErrorKind::Refused);
  {
    std::lock_guard lk(mu);
    std::string want = format("Info outbound \"direct\": tcp:127.0.0.1:%d: dial tcp 127.0.0.1:%d: connect: connection refused", dead, dead);
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  auto bad = inst->dispatcher()->dispatch(ctx, {Network::Tcp, {"127.0.0.1", 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(xray: invalid destination "tcp:127.0.0.1:0")");
  auto forced = inst->dispatcher()->dispatch(ctx.withValue(kForcedOutboundTag, std::string("nope")),
                                             {Network::Tcp, {"127.0.0.1", dead}});
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().text(), R"(xray: no outbound tagged "nope")");
  blockOn(inst->close());
}

// The policy's idle timeouts end a flow without traffic, measured on the
// runtime clock: connIdle while both directions are open.
TEST(Engine, IdleTimeoutEndsASilentFlow) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  HoldServer server;
  auto inst = startInstance(R"({"policy": {"levels": {"0": {"connIdle": 30, "handshake": 0}}},
                                "outbounds": [{"tag": "direct", "protocol": "freedom"}]})");
  ASSERT_TRUE(inst);
  auto hp = parseHostPort(server.address());
  auto d = inst->dispatcher()->dispatch(inst->context(), {Network::Tcp, *hp});
  ASSERT_TRUE(d);
  ASSERT_FALSE(blockOn(d->link.writer->write(copyToBuffers(span("x")))));
  auto fut = server.closed.get_future();
  // The relay arms its timer before it moves the first bytes.
  ASSERT_EQ(server.gotData.get_future().wait_for(10s), std::future_status::ready);
  clock->advance(29s);
  drainLoop();
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  clock->advance(2s);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The caller reads the end, as if the server had closed; its writes fail.
  auto r = blockOn(d->link.reader->read());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(eofError())) << r.error().text();
  EXPECT_TRUE(blockOn(d->link.writer->write(copyToBuffers(span("late")))).sameAs(closedPipeError()));
  blockOn(inst->close());
}

// Datagrams to two destinations through one UDP dispatcher: each reply
// comes back with its source, over one flow on the outbound.
TEST(Engine, UdpDispatcherCarriesPerDatagramDestinations) {
  t::UdpEcho a, b;
  auto inst = startInstance(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "hole", "protocol": "blackhole"}]})");
  ASSERT_TRUE(inst);
  struct Replies {
    std::mutex mu;
    std::vector<std::string> got;
    std::promise<void> two;
  } replies;
  auto ud = inst->dispatcher()->newUdpDispatcher(inst->context(), [&](BufferPtr p, HostPort src) {
    std::lock_guard lk(replies.mu);
    replies.got.push_back(src.str() + "=" + std::string(reinterpret_cast<char*>(p->bytes().data()), p->size()));
    if (replies.got.size() == 2) replies.two.set_value();
  });
  EXPECT_TRUE(ud->dispatch(a.address(), span("to a")));
  EXPECT_TRUE(ud->dispatch(b.address(), span("to b")));
  ASSERT_EQ(replies.two.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lk(replies.mu);
    std::sort(replies.got.begin(), replies.got.end());
    std::vector<std::string> want = {a.address().str() + "=to a", b.address().str() + "=to b"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(replies.got, want);
  }
  EXPECT_EQ(ud->flows(), 1u);  // one flow on freedom for both destinations
  ud->close();
  blockOn(inst->close());
}

// A client-owned handler carries what a rule sends to it; the blackhole's
// http response answers 403 and ends.
TEST(Engine, ClientHandlerAndBlackholeResponse) {
  class Upper final : public OutboundHandler {
   public:
    const std::string& tag() const override { return tag_; }
    Error start() override {
      started = true;
      return {};
    }
    Error close() override { return {}; }
    Task<void> dispatch(Context, Destination dest, Link link) override {
      seen = dest.str();
      for (;;) {
        auto r = co_await link.reader->read();
        if (!r) break;
        for (auto& b : *r)
          for (auto& c : b->bytes()) c = static_cast<uint8_t>(std::toupper(c));
        co_await link.writer->write(std::move(*r));
      }
      link.writer->close();
    }
    std::string tag_ = "mine";
    std::string seen;
    bool started = false;
  };
  auto cfg = loadConfig(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"},
                                          {"tag": "deny", "protocol": "blackhole", "settings": {"response": {"type": "http"}}}],
      "routing": {"rules": [{"port": 7, "outboundTag": "mine"}, {"port": 80, "outboundTag": "deny"}]}})");
  ASSERT_TRUE(cfg);
  auto inst = Instance::create(*cfg);
  ASSERT_TRUE(inst);
  auto mine = std::make_shared<Upper>();
  ASSERT_FALSE((*inst)->outbounds()->addHandler(mine));
  ASSERT_FALSE((*inst)->start());
  EXPECT_TRUE(mine->started);
  auto out = blockOn([](std::shared_ptr<Instance> inst) -> Task<std::string> {
    std::string all;
    for (uint16_t port : {7, 80}) {
      HostPort hp{"192.0.2.1", port};
      auto d = inst->dispatcher()->dispatch(inst->context(), {Network::Tcp, hp});
      auto c = newLinkConn(d->link, hp);
      co_await c->write(span("ping"));
      co_await c->closeWrite();
      auto r = co_await readToEnd(*c);
      all += (r ? *r : r.error().text()) + "|";
    }
    co_return all;
  }(*inst));
  EXPECT_EQ(out, "PING|HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\nContent-Length: 0\r\n\r\n|");
  EXPECT_EQ(mine->seen, "tcp:192.0.2.1:7");
  blockOn((*inst)->close());
}

// One outbound built alone: a usable handler, or the build error of it or of
// a hop of its chain.
TEST(Engine, BuildOneOutboundAlone) {
  auto cfg = loadConfig(R"({"outbounds": [
      {"tag": "direct", "protocol": "freedom"},
      {"tag": "h2leg", "protocol": "hysteria"},
      {"tag": "chained", "protocol": "shadowsocks", "proxySettings": {"tag": "h2leg"},
       "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "method": "aes-128-gcm", "password": "x"}]}},
      {"tag": "lost", "protocol": "shadowsocks", "proxySettings": {"tag": "elsewhere"},
       "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "method": "aes-128-gcm", "password": "x"}]}}]})");
  ASSERT_TRUE(cfg);
  struct Case {
    const char* tag;
    const char* error;
  };
  for (const Case& c : {Case{"h2leg", "protocol hysteria is not supported by this build"},
                        Case{"chained", "its hop h2leg cannot be used (protocol hysteria is not supported by this build)"},
                        Case{"lost", "its hop elsewhere is not in the config"},
                        Case{"absent", R"(xray: no outbound tagged "absent" in the document)"}}) {
    auto h = buildOutboundAlone(*cfg, c.tag);
    ASSERT_FALSE(h) << c.tag;
    EXPECT_EQ(h.error().text(), c.error);
  }
  t::TcpEcho echo;
  auto h = buildOutboundAlone(*cfg, "direct");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ((*h)->tag(), "direct");
  ASSERT_FALSE((*h)->start());
  auto hp = parseHostPort(echo.address());
  TaskGroup flows{"alone flows"};
  auto [mine, theirs] = newLinkPair(1 << 16, 1 << 16);
  flows.spawn((*h)->dispatch(Context::background(), {Network::Tcp, *hp}, theirs), "alone");
  auto got = blockOn([](Link mine, HostPort hp) -> Task<Result<std::string>> {
    auto c = newLinkConn(mine, hp);
    co_await c->write(span("alone"));
    co_await c->closeWrite();
    co_return co_await readToEnd(*c);
  }(mine, *hp));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "alone");
  (*h)->close();
  flows.join();
}

// The burst observatory pings each subject through the subject itself: an
// outbound that reaches the probe target is alive with a delay, one whose
// server refuses is dead with the reason; leastLoad picks from that.
TEST(Engine, BurstObservatoryProbesEachSubject) {
  t::HttpServer target([](const t::RecordedRequest&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  uint16_t dead = t::freeTcpPort();
  auto inst = startInstance(format(R"({"outbounds": [
      {"tag": "up-a", "protocol": "freedom"},
      {"tag": "down-b", "protocol": "shadowsocks",
       "settings": {"servers": [{"address": "127.0.0.1", "port": %d, "method": "aes-128-gcm", "password": "x"}]}}],
    "routing": {"rules": [{"network": "tcp", "balancerTag": "b"}],
                "balancers": [{"tag": "b", "selector": ["up-", "down-"], "strategy": {"type": "leastLoad"}}]},
    "burstObservatory": {"subjectSelector": ["up-", "down-"],
                         "pingConfig": {"destination": "%s/generate_204", "interval": "1h", "sampling": 2, "timeout": "5s"}}})",
                                   dead, target.base()));
  ASSERT_TRUE(inst);
  auto burst = inst->burstObservatory();
  ASSERT_TRUE(burst);
  ASSERT_TRUE(burst->waitRounds(0, 20s));
  auto res = burst->results();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].tag, "up-a");
  EXPECT_TRUE(res[0].alive);
  EXPECT_GT(res[0].delayMs, 0);
  EXPECT_EQ(res[1].tag, "down-b");
  EXPECT_FALSE(res[1].alive);
  EXPECT_NE(res[1].lastError.find("connection refused"), std::string::npos) << res[1].lastError;
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/generate_204");
  EXPECT_EQ(*inst->router()->currentPicks("b"), std::vector<std::string>{"up-a"});
  blockOn(inst->close());
}

// An https probe URL: TLS runs over the link through the subject, verified
// against the URL's host (nginx with the test CA's certificate).
TEST(Engine, ObservatoryProbesHttpsThroughTheSubject) {
  if (!t::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  ASSERT_FALSE(proto::addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
  t::TempDir dir;
  uint16_t port = t::freeTcpPort();
  const auto& ca = t::TestCA::get();
  t::Nginx nginx(dir, format("  server {\n    listen 127.0.0.1:%d ssl;\n    ssl_certificate %s;\n    ssl_certificate_key %s;\n"
                             "    location = /generate_204 { return 204; }\n  }\n",
                             port, ca.serverCertFile, ca.serverKeyFile),
                 {{"127.0.0.1", port}});
  ASSERT_TRUE(nginx.ready()) << nginx.logs();
  // The certificate names localhost: a probe of another host name fails
  // verification (a plain request would have got nginx's 400 line).
  for (auto [host, alive] : {std::pair{"localhost", true}, {"wrong.test", false}}) {
    SCOPED_TRACE(host);
    auto inst = startInstance(format(R"({"outbounds": [{"tag": "s-direct", "protocol": "freedom",
                                                         "settings": {"redirect": "127.0.0.1:%d"}}],
        "observatory": {"subjectSelector": ["s-"], "probeURL": "https://%s:%d/generate_204", "probeInterval": "1h"}})",
                                     port, host, port));
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->observatory()->waitRounds(0, 20s));
    auto res = inst->observatory()->results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].alive, alive) << res[0].lastError << "\n" << nginx.logs();
    blockOn(inst->close());
  }
}

// The error-log file the document names gets the instance's lines at its
// level; a path that is a symbolic link is refused, not followed.
TEST(Engine, ErrorLogFileAndNoFollow) {
  t::TempDir dir;
  std::string path = dir.file("core.log");
  auto inst = startInstance(format(R"({"log": {"error": %q, "loglevel": "info"}, "outbounds": [{"protocol": "blackhole"}]})", path));
  ASSERT_TRUE(inst);
  blockOn(inst->close());
  std::string text = t::readFile(path);
  EXPECT_NE(text.find("[Info] instance started: 1 outbound(s), 0 rule(s), 0 balancer(s)"), std::string::npos) << text;

  std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto cfg = loadConfig(format(R"({"log": {"error": %q}, "outbounds": [{"protocol": "blackhole"}]})", link));
  ASSERT_TRUE(cfg);
  auto linked = Instance::create(*cfg);
  ASSERT_TRUE(linked);
  Error e = (*linked)->start();
  EXPECT_EQ(e.text(), format("log: open error log %q: too many levels of symbolic links", link));
  blockOn((*linked)->close());
}

}  // namespace
}  // namespace lumarin::xray
