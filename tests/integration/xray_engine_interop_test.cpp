// The xray engine against real servers on loopback: a pool of ss-server
// and v2ray instances (Shadowsocks), an HTTP server answering 204 as the
// observatory's probe target, dnsmasq for UDP. Rules route by network and
// port (each server's log shows what it carried), leastPing follows the
// observatory while a server is stopped and started again by its pid, an
// override pins a balancer, a chain reaches its server through its first
// hop, the carrier-dial hook sees every connection, a link half-closes and
// interrupts cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <tuple>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/xray/context_slots.h"
#include "engines/xray/instance.h"
#include "engines/xray/link_conn.h"
#include "engines/xray/loader.h"
#include "engines/xray/mux_outbound.h"
#include "integration/proxy_peers.h"
#include "support/dnsmasq.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::xray {
namespace {

namespace t = lumarin::testing;
using tcp = asio::ip::tcp;

constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "pool secret";

// A Shadowsocks server on a port of its own that can be stopped and started
// again on the same port: ss-server -v, or v2ray with a Shadowsocks inbound
// and its access log on.
class SsPeer {
 public:
  enum Kind { SsServer, V2ray };
  explicit SsPeer(Kind kind) : kind_(kind), port_(t::freeTcpPort()) { start(); }
  void start() {
    std::string log = dir_.file(format("run%d.log", ++runs_));
    logs_.push_back(log);
    if (kind_ == SsServer) {
      std::string cfg = dir_.file("ss.json");
      t::writeFile(cfg, format(R"({"server":"127.0.0.1","server_port":%d,"password":%q,"method":%q,"timeout":60})", port_,
                               kPassword, kMethod));
      child_ = t::Child::start({"ss-server", "-c", cfg, "-u", "-v"}, log);
    } else {
      std::string cfg = dir_.file("v2ray.json");
      t::writeFile(cfg, format(R"({"log":{"loglevel":"info"},"policy":{"levels":{"0":{"uplinkOnly":1,"downlinkOnly":1}}},)"
                               R"("inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"shadowsocks",)"
                               R"("settings":{"method":%q,"password":%q,"network":"tcp,udp"}}],)"
                               R"("outbounds":[{"protocol":"freedom"}]})",
                               port_, kMethod, kPassword));
      child_ = t::Child::start({"v2ray", "-config", cfg}, log);
    }
    // Both serve UDP too, and may bind that socket a moment after the TCP one.
    ready_ = t::waitTcpPort(port_) && t::waitUdpBound("127.0.0.1", port_);
  }
  void stop() { child_.stop(); }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // Every run's log.
  std::string log() const {
    std::string all;
    for (const auto& l : logs_) all += t::readFile(l);
    return all;
  }
  // How many connections to host:port the server's log shows (one line per
  // connection: ss-server's "connect to" and its UDP association, v2ray's
  // access line).
  size_t carried(const std::string& target) const {
    std::string l = log();
    std::vector<std::string> marks;
    if (kind_ == SsServer) marks = {"connect to " + target, "cache miss: " + target + " <->"};
    else marks = {"accepted tcp:" + target, "accepted udp:" + target};
    size_t n = 0;
    for (const auto& m : marks)
      for (size_t at = l.find(m); at != std::string::npos; at = l.find(m, at + 1)) ++n;
    return n;
  }
  std::string outbound(const std::string& tag) const {
    return format(R"({"tag":%q,"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":%d,)"
                  R"("method":%q,"password":%q}]}})",
                  tag, port_, kMethod, kPassword);
  }

 private:
  Kind kind_;
  uint16_t port_;
  t::TempDir dir_;
  t::Child child_;
  int runs_ = 0;
  std::vector<std::string> logs_;
  bool ready_ = false;
};

// A target that takes connections, records what it received and reports
// each connection's end (the engine's side closed).
class RecordingTarget {
 public:
  RecordingTarget() {
    tasks_.spawn(accept(this), "recording target");
  }
  ~RecordingTarget() {
    blockOn([](tcp::acceptor& a) -> Task<void> {
      a.close();
      co_return;
    }(acceptor_));
    tasks_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::future<void> firstData() { return gotData_.get_future(); }
  std::future<std::string> closed() { return closed_.get_future(); }

 private:
  static Task<void> accept(RecordingTarget* self) {
    auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string got;
    char buf[1024];
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      if (got.empty()) self->gotData_.set_value();
      got.append(buf, n);
    }
    self->closed_.set_value(got);
  }
  tcp::acceptor acceptor_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  std::promise<void> gotData_;
  std::promise<std::string> closed_;
  TaskGroup tasks_{"recording target"};
};

std::span<const uint8_t> span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Dispatches to target, sends msg, reads its echo; then, with untilEnd, ends
// the upload and reads to the end (ss-server ends the whole connection on a
// half-close, so the upload ends only after the echo is in), else closes.
// VLESS and VMess zero keep a half-close to themselves: there the end would
// come only with a timeout.
Task<Result<std::string>> echoThrough(std::shared_ptr<Instance> inst, Context ctx, std::string target, std::string msg,
                                      bool untilEnd = true) {
  auto hp = parseHostPort(target);
  auto d = inst->dispatcher()->dispatch(ctx, {Network::Tcp, *hp});
  if (!d) co_return fail(d.error());
  auto c = newLinkConn(d->link, *hp);
  c->setReadDeadline(Runtime::get().clock().now() + 20s);
  auto w = co_await c->write(span(msg));
  if (!w) co_return fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < msg.size()) {
    auto r = co_await c->read(buf);
    if (!r) co_return fail(r.error());
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  if (!untilEnd) {
    c->close();
    co_return got;
  }
  co_await c->closeWrite();
  for (;;) {
    auto r = co_await c->read(buf);
    if (!r) {
      if (!is(r.error(), eofError())) co_return fail(r.error());
      break;
    }
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  co_return got;
}

// An A query for name (id 0x1234, recursion desired) and the first IPv4
// answer of a response.
std::vector<uint8_t> dnsQuery(const std::string& name) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}
std::string firstA(std::span<const uint8_t> r) {
  if (r.size() < 16 || r[0] != 0x12 || r[1] != 0x34) return "";
  // The answer's RDATA is the last 4 bytes when there is exactly one A.
  auto a = r.subspan(r.size() - 4);
  return format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

class XrayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"ss-server", "v2ray", "dnsmasq"})
      if (!t::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
    // Servers present the test CA's certificate for "localhost".
    ASSERT_FALSE(proto::addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
  }
  std::shared_ptr<Instance> start(const std::string& doc, InstanceDeps deps = {}) {
    auto cfg = loadConfig(doc);
    EXPECT_TRUE(cfg) << cfg.error().text() << "\n" << doc;
    if (!cfg) return nullptr;
    auto inst = Instance::create(*cfg, std::move(deps));
    EXPECT_TRUE(inst) << inst.error().text();
    if (!inst) return nullptr;
    Error e = (*inst)->start();
    EXPECT_FALSE(e) << e.text();
    return e ? nullptr : *inst;
  }
};

// Rules route TCP by port to ss-server A and to v2ray C, DNS over UDP to
// ss-server B, everything else direct; each server's log shows exactly the
// flows sent to it.
TEST_F(XrayInterop, RulesRouteByNetworkAndPortToTheRightServer) {
  SsPeer a(SsPeer::SsServer), b(SsPeer::SsServer), c(SsPeer::V2ray);
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  t::TcpEcho echoA, echoC, echoDirect;
  t::Dnsmasq dns({"pool.test/10.9.8.7"});
  ASSERT_TRUE(dns.ready());
  auto inst = start(format(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}, %s, %s, %s],
      "routing": {"rules": [{"network": "tcp", "port": %d, "outboundTag": "ss-a"},
                            {"network": "tcp", "port": "%d", "outboundTag": "v2-c"},
                            {"network": "udp", "port": "%d", "outboundTag": "ss-b"}]}})",
                           a.outbound("ss-a"), b.outbound("ss-b"), c.outbound("v2-c"), echoA.port(), echoC.port(),
                           dns.port()));
  ASSERT_TRUE(inst);
  for (auto [target, msg] : {std::pair{echoA.address(), "to A"}, {echoC.address(), "to C"}, {echoDirect.address(), "direct"}}) {
    auto got = blockOn(echoThrough(inst, inst->context(), target, msg));
    ASSERT_TRUE(got) << target << ": " << got.error().text();
    EXPECT_EQ(*got, msg);
  }
  // DNS through the UDP dispatcher.
  std::promise<std::string> answer;
  std::once_flag once;
  auto ud = inst->dispatcher()->newUdpDispatcher(inst->context(), [&](BufferPtr p, HostPort) {
    std::string a = firstA(p->bytes());
    std::call_once(once, [&] { answer.set_value(a); });
  });
  HostPort dnsAddr{"127.0.0.1", dns.port()};
  auto q = dnsQuery("pool.test");
  auto fut = answer.get_future();
  // A datagram may be lost on the way; the query is sent again until one
  // answer came.
  for (int i = 0; i < 5 && fut.wait_for(0s) != std::future_status::ready; ++i) {
    ASSERT_TRUE(ud->dispatch(dnsAddr, q));
    fut.wait_for(2s);
  }
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "10.9.8.7");
  ud->close();
  blockOn(inst->close());

  std::string dnsTarget = "127.0.0.1:" + std::to_string(dns.port());
  EXPECT_GE(a.carried(echoA.address()), 1u) << a.log();
  EXPECT_EQ(a.carried(echoC.address()) + a.carried(dnsTarget) + a.carried(echoDirect.address()), 0u) << a.log();
  EXPECT_GE(c.carried(echoC.address()), 1u) << c.log();
  EXPECT_EQ(c.carried(echoA.address()) + c.carried(dnsTarget) + c.carried(echoDirect.address()), 0u) << c.log();
  EXPECT_GE(b.carried(dnsTarget), 1u) << dnsTarget << "\n" << b.log();
  EXPECT_EQ(b.carried(echoA.address()) + b.carried(echoC.address()) + b.carried(echoDirect.address()), 0u) << b.log();
}

// leastPing picks from the observatory's real probes: when the picked
// server is stopped, the next round finds it dead and flows go to the
// other; started again, it is alive again.
TEST_F(XrayInterop, LeastPingFollowsTheObservatory) {
  SsPeer a(SsPeer::SsServer), b(SsPeer::V2ray);
  ASSERT_TRUE(a.ready() && b.ready());
  t::HttpServer probeTarget([](const t::RecordedRequest&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  t::TcpEcho echo;
  auto inst = start(format(R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}, %s, %s],
      "routing": {"rules": [{"network": "tcp", "port": %d, "balancerTag": "pool"}],
                  "balancers": [{"tag": "pool", "selector": ["leg-"], "strategy": {"type": "leastPing"}}]},
      "observatory": {"subjectSelector": ["leg-"], "probeURL": "%s/generate_204", "probeInterval": "1s",
                      "enableConcurrency": true}})",
                           a.outbound("leg-a"), b.outbound("leg-b"), echo.port(), probeTarget.base()));
  ASSERT_TRUE(inst);
  auto obs = inst->observatory();
  auto router = inst->router();
  auto aliveSet = [&] {
    std::map<std::string, bool> m;
    for (const auto& r : obs->results()) m[r.tag] = r.alive;
    return m;
  };
  // Rounds until fn holds (each round is a real probe of each server).
  auto untilRound = [&](auto fn) {
    for (int i = 0; i < 20; ++i) {
      if (fn()) return true;
      if (!obs->waitRounds(obs->rounds(), 10s)) return false;
    }
    return fn();
  };
  ASSERT_TRUE(untilRound([&] { return aliveSet() == std::map<std::string, bool>{{"leg-a", true}, {"leg-b", true}}; }))
      << a.log() << b.log();
  for (const auto& r : obs->results()) EXPECT_GT(r.delayMs, 0) << r.tag;
  EXPECT_GE(probeTarget.requests().size(), 2u);
  auto picks = router->currentPicks("pool");
  ASSERT_TRUE(picks && picks->size() == 1);
  std::string first = picks->front();
  SsPeer& firstPeer = first == "leg-a" ? a : b;
  SsPeer& otherPeer = first == "leg-a" ? b : a;
  std::string other = first == "leg-a" ? "leg-b" : "leg-a";

  firstPeer.stop();
  ASSERT_TRUE(untilRound([&] { return aliveSet()[first] == false; }));
  EXPECT_EQ(*router->currentPicks("pool"), std::vector<std::string>{other});
  size_t before = otherPeer.carried(echo.address());
  auto got = blockOn(echoThrough(inst, inst->context(), echo.address(), "on the other"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(otherPeer.carried(echo.address()), before + 1) << otherPeer.log();

  firstPeer.start();
  ASSERT_TRUE(firstPeer.ready());
  ASSERT_TRUE(untilRound([&] { return aliveSet()[first] == true; }));
  blockOn(inst->close());
}

// An override pins the balancer to one member; released, the strategy
// (roundRobin) spreads flows over both again.
TEST_F(XrayInterop, OverridePinsABalancerAndReleaseReturnsToTheStrategy) {
  SsPeer a(SsPeer::SsServer), b(SsPeer::SsServer);
  ASSERT_TRUE(a.ready() && b.ready());
  t::TcpEcho echo;
  auto inst = start(format(R"({"outbounds": [%s, %s],
      "routing": {"rules": [{"network": "tcp,udp", "balancerTag": "pool"}],
                  "balancers": [{"tag": "pool", "selector": ["leg-"], "strategy": {"type": "roundRobin"}}]}})",
                           a.outbound("leg-a"), b.outbound("leg-b")));
  ASSERT_TRUE(inst);
  auto flows = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto got = blockOn(echoThrough(inst, inst->context(), echo.address(), "x"));
      ASSERT_TRUE(got) << got.error().text();
    }
  };
  ASSERT_FALSE(inst->router()->setOverrideTarget("pool", "leg-b"));
  flows(4);
  EXPECT_EQ(a.carried(echo.address()), 0u) << a.log();
  EXPECT_EQ(b.carried(echo.address()), 4u);
  ASSERT_FALSE(inst->router()->setOverrideTarget("pool", ""));
  flows(4);
  EXPECT_EQ(a.carried(echo.address()), 2u);
  EXPECT_EQ(b.carried(echo.address()), 6u);
  blockOn(inst->close());
}

// A chain: outbound A dials its server through outbound B. B's server
// connects to A's server, A's server to the target; the carrier-dial hook
// sees one connection per flow, to B's server.
TEST_F(XrayInterop, ChainReachesItsServerThroughTheFirstHop) {
  SsPeer a(SsPeer::SsServer), b(SsPeer::V2ray);
  ASSERT_TRUE(a.ready() && b.ready());
  t::TcpEcho echo;
  std::mutex mu;
  std::vector<std::string> dialed;
  InstanceDeps deps;
  deps.hooks.carrierDial = [&](const Context&, int, const HostPort& server) {
    std::lock_guard lk(mu);
    dialed.push_back(server.str());
  };
  std::string outA = a.outbound("ss-a");
  outA.insert(outA.size() - 1, R"(,"streamSettings":{"sockopt":{"dialerProxy":"ss-b"}})");
  auto inst = start(format(R"({"outbounds": [%s, %s]})", outA, b.outbound("ss-b")), deps);
  ASSERT_TRUE(inst);
  for (int i = 0; i < 2; ++i) {
    auto got = blockOn(echoThrough(inst, inst->context(), echo.address(), "chained"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "chained");
  }
  blockOn(inst->close());
  std::string aServer = "127.0.0.1:" + std::to_string(a.port());
  EXPECT_EQ(b.carried(aServer), 2u) << b.log();
  EXPECT_EQ(a.carried(echo.address()), 2u) << a.log();
  std::lock_guard lk(mu);
  std::string bServer = "127.0.0.1:" + std::to_string(b.port());
  EXPECT_EQ(dialed, (std::vector<std::string>{bServer, bServer}));
}

// Through a Shadowsocks server: an interrupted link closes the connection
// all the way to the target, and the caller's read ends with the interrupt.
TEST_F(XrayInterop, InterruptEndsTheFlowAtTheTarget) {
  SsPeer a(SsPeer::SsServer);
  ASSERT_TRUE(a.ready());
  RecordingTarget target;
  auto inst = start(format(R"({"outbounds": [%s]})", a.outbound("ss-a")));
  ASSERT_TRUE(inst);
  auto hp = parseHostPort(target.address());
  auto d = inst->dispatcher()->dispatch(inst->context(), {Network::Tcp, *hp});
  ASSERT_TRUE(d);
  auto data = target.firstData();
  auto closed = target.closed();
  ASSERT_FALSE(blockOn(d->link.writer->write(copyToBuffers(span("request that never ends")))));
  ASSERT_EQ(data.wait_for(10s), std::future_status::ready);
  d->link.interrupt(Error::make("caller gave up"));
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closed.get(), "request that never ends");
  auto r = blockOn(d->link.reader->read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "caller gave up");
  blockOn(inst->close());
}

// DNS over UDP through a VLESS outbound (v2ray) and a Shadowsocks outbound
// (ss-server) to dnsmasq: both answer, and dnsmasq saw both queries.
TEST_F(XrayInterop, UdpThroughVlessAndShadowsocksToDnsmasq) {
  SsPeer ss(SsPeer::SsServer);
  ASSERT_TRUE(ss.ready());
  uint16_t vlessPort = t::freeTcpPort();
  auto v2ray = t::startV2ray(format(R"({"listen":"127.0.0.1","port":%d,"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}})",
                                    vlessPort, kUuid),
                             {vlessPort});
  ASSERT_TRUE(v2ray->ready()) << v2ray->log();
  t::Dnsmasq dns({"vless.test/10.1.1.1", "ss.test/10.2.2.2"});
  ASSERT_TRUE(dns.ready());
  auto inst = start(format(R"({"outbounds": [%s,
      {"tag": "vl", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": %d, "users": [{"id": %q}]}]}}]})",
                           ss.outbound("ss"), vlessPort, kUuid));
  ASSERT_TRUE(inst);
  for (auto [tag, name, want] : {std::tuple{"vl", "vless.test", "10.1.1.1"}, {"ss", "ss.test", "10.2.2.2"}}) {
    SCOPED_TRACE(tag);
    // Each round's state is its own: a once_flag rebuilt in place may keep
    // the previous round's "done".
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto ud = inst->dispatcher()->newUdpDispatcher(inst->context().withValue(kForcedOutboundTag, std::string(tag)),
                                                   [answer, answered](BufferPtr p, HostPort) {
                                                     if (!answered->exchange(true)) answer->set_value(firstA(p->bytes()));
                                                   });
    auto fut = answer->get_future();
    for (int i = 0; i < 5 && fut.wait_for(0s) != std::future_status::ready; ++i) {
      ud->dispatch({"127.0.0.1", dns.port()}, dnsQuery(name));
      fut.wait_for(2s);
    }
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready) << ss.log() << "\n" << dns.queries();
    EXPECT_EQ(fut.get(), want);
    ud->close();
  }
  blockOn(inst->close());
  std::string q = dns.queries();
  EXPECT_NE(q.find("query[A] vless.test"), std::string::npos) << q;
  EXPECT_NE(q.find("query[A] ss.test"), std::string::npos) << q;
}

// A dial trace put into a flow's context shows how far each dial got:
// through Trojan over TLS all the way; through a chain, with the first hop's
// TCP and its end of the chain; to a server that takes the TCP connection
// and never answers, no further than the ClientHello.
TEST_F(XrayInterop, DialTraceShowsHowFarADialGot) {
  constexpr const char* kPw = "trace password";
  uint16_t trojanPort = t::freeTcpPort(), socksPort = t::freeTcpPort();
  auto v2ray = t::startV2ray(
      format(R"({"listen":"127.0.0.1","port":%d,"protocol":"trojan","settings":{"clients":[{"password":%q}]},"streamSettings":{"security":"tls","tlsSettings":%s}},)",
             trojanPort, kPw, t::v2rayTlsSettings({"http/1.1"})) +
          format(R"({"listen":"127.0.0.1","port":%d,"protocol":"socks","settings":{"auth":"noauth"}})", socksPort),
      {trojanPort, socksPort});
  ASSERT_TRUE(v2ray->ready()) << v2ray->log();
  RecordingTarget mute;  // takes one connection, never answers
  auto trojan = [&](const char* tag, const std::string& server, const char* sockopt) {
    auto hp = parseHostPort(server);
    return format(R"({"tag":%q,"protocol":"trojan","settings":{"servers":[{"address":%q,"port":%d,"password":%q}]},)"
                  R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}%s}})",
                  tag, hp->host, hp->port, kPw, sockopt);
  };
  std::string trojanAddr = format("127.0.0.1:%d", trojanPort), socksAddr = format("127.0.0.1:%d", socksPort);
  auto inst = start(format(R"({"policy":{"levels":{"0":{"handshake":1}}},"outbounds":[%s,%s,%s,
      {"tag":"socks","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":%d}]}}]})",
                           trojan("tls", trojanAddr, ""), trojan("chain", trojanAddr, R"(,"sockopt":{"dialerProxy":"socks"})"),
                           trojan("mute", mute.address(), ""), socksPort));
  ASSERT_TRUE(inst);
  t::TcpEcho echo;
  struct Case {
    const char* tag;
    bool carried;         // the echo came back
    std::string firstHop;
    bool serverHello;
    bool chainUp;
  };
  for (const Case& c : {Case{"tls", true, trojanAddr, true, false}, Case{"chain", true, socksAddr, true, true},
                        Case{"mute", false, mute.address(), false, false}}) {
    SCOPED_TRACE(c.tag);
    auto trace = std::make_shared<proto::DialTrace>();
    Context ctx = inst->context().withValue(kForcedOutboundTag, std::string(c.tag)).withValue(proto::kDialTrace, trace);
    auto got = blockOn(echoThrough(inst, ctx, echo.address(), "traced", false));
    EXPECT_EQ(static_cast<bool>(got), c.carried) << (got ? *got : got.error().text());
    EXPECT_EQ(trace->firstHop, c.firstHop);
    EXPECT_TRUE(trace->tcpConnected);
    EXPECT_TRUE(trace->clientHelloSent);
    EXPECT_EQ(static_cast<bool>(trace->serverHelloSeen), c.serverHello);
    EXPECT_EQ(static_cast<bool>(trace->firstByteBack), c.carried);
    EXPECT_EQ(static_cast<bool>(trace->chainFirstHopUp), c.chainUp);
  }
  blockOn(inst->close());
}

// XUDP against the pinned xray-core: datagrams to two targets share one
// session on one carrier (plain VLESS UDP would take a connection per
// target), each reply tagged with its own source. A datagram to port 443 is
// refused under xudpProxyUDP443 "reject", and goes over a VLESS UDP
// connection of its own (a second carrier) under "skip".
TEST_F(XrayInterop, XudpCarriesDatagramsToSeveralTargets) {
  std::string why;
  std::string xrayBin = t::xrayProgram(&why);
  if (xrayBin.empty()) GTEST_SKIP() << why;
  uint16_t vlessPort = t::freeTcpPort();
  auto server = t::startV2ray(format(R"({"listen":"127.0.0.1","port":%d,"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}})",
                                     vlessPort, kUuid),
                              {vlessPort}, xrayBin);
  ASSERT_TRUE(server->ready()) << server->log();
  t::Dnsmasq dns({"xudp.test/10.3.3.3"});
  ASSERT_TRUE(dns.ready());
  t::UdpEcho echo;
  HostPort dnsAddr{"127.0.0.1", dns.port()};
  HostPort echoAddr = echo.address();

  for (const char* policy : {"reject", "skip"}) {
    SCOPED_TRACE(policy);
    // Carrier dials, and a promise kept at the second.
    struct Carriers {
      std::atomic<int> n{0};
      std::promise<void> second;
    };
    auto carriers = std::make_shared<Carriers>();
    InstanceDeps deps;
    deps.hooks.carrierDial = [carriers](const Context&, int, const HostPort&) {
      if (++carriers->n == 2) carriers->second.set_value();
    };
    auto inst = start(format(R"({"outbounds": [{"tag": "vl", "protocol": "vless",
        "mux": {"enabled": true, "concurrency": 4, "xudpConcurrency": 2, "xudpProxyUDP443": %q},
        "settings": {"vnext": [{"address": "127.0.0.1", "port": %d, "users": [{"id": %q}]}]}}]})",
                             policy, vlessPort, kUuid),
                      deps);
    ASSERT_TRUE(inst);

    // Replies by source; the promise is kept once both targets answered.
    struct Replies {
      std::mutex mu;
      std::map<std::string, std::string> from;
      std::promise<void> both;
      bool done = false;
    };
    auto replies = std::make_shared<Replies>();
    // The first error of the flow, awaited.
    struct Sink final : OutboundErrorSink {
      std::promise<std::string> first;
      std::atomic<bool> got{false};
      void submitError(const Error& e) override {
        if (!got.exchange(true)) first.set_value(e.text());
      }
    };
    auto sink = std::make_shared<Sink>();
    Context ctx = inst->context()
                      .withValue(kForcedOutboundTag, std::string("vl"))
                      .withValue(kOutboundErrorSink, std::shared_ptr<OutboundErrorSink>(sink));
    auto ud = inst->dispatcher()->newUdpDispatcher(ctx, [replies, dnsAddr](BufferPtr p, HostPort from) {
      std::lock_guard lk(replies->mu);
      auto bytes = p->bytes();
      std::string body = from == dnsAddr ? firstA(bytes) : std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      replies->from.emplace(from.str(), body);
      if (!replies->done && replies->from.size() == 2) {
        replies->done = true;
        replies->both.set_value();
      }
    });
    auto both = replies->both.get_future();
    // A datagram may be lost on the way: both are sent again until both came.
    for (int i = 0; i < 5 && both.wait_for(0s) != std::future_status::ready; ++i) {
      ASSERT_TRUE(ud->dispatch(dnsAddr, dnsQuery("xudp.test")));
      ASSERT_TRUE(ud->dispatch(echoAddr, std::vector<uint8_t>{'x', 'u', 'd', 'p'}));
      both.wait_for(2s);
    }
    ASSERT_EQ(both.wait_for(0s), std::future_status::ready) << server->log();
    {
      std::lock_guard lk(replies->mu);
      EXPECT_EQ(replies->from[dnsAddr.str()], "10.3.3.3");
      EXPECT_EQ(replies->from[echoAddr.str()], "xudp");
    }
    EXPECT_EQ(carriers->n.load(), 1);

    ASSERT_TRUE(ud->dispatch({"127.0.0.1", 443}, std::vector<uint8_t>{'n', 'o'}));
    if (std::string_view(policy) == "reject") {
      auto refused = sink->first.get_future();
      ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(refused.get(), udp443RefusedError().text());
      EXPECT_EQ(carriers->n.load(), 1);
    } else {
      EXPECT_EQ(carriers->second.get_future().wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(sink->got.load());
    }
    ud->close();
    blockOn(inst->close());
  }
  EXPECT_NE(dns.queries().find("query[A] xudp.test"), std::string::npos);
}

// Mux.Cool carriers of a VLESS outbound: flows share one carrier; after a
// retire new flows get a new carrier while the old flows go on; a release
// ends the old flows and leaves the new one running.
TEST_F(XrayInterop, MuxCarriersRetireAndRelease) {
  uint16_t vlessPort = t::freeTcpPort();
  auto v2ray = t::startV2ray(format(R"({"listen":"127.0.0.1","port":%d,"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"}})",
                                    vlessPort, kUuid),
                             {vlessPort});
  ASSERT_TRUE(v2ray->ready()) << v2ray->log();
  std::atomic<int> carriers{0};
  InstanceDeps deps;
  deps.hooks.carrierDial = [&](const Context&, int, const HostPort&) { ++carriers; };
  auto inst = start(format(R"({"outbounds": [{"tag": "vl", "protocol": "vless", "mux": {"enabled": true, "concurrency": 8},
      "settings": {"vnext": [{"address": "127.0.0.1", "port": %d, "users": [{"id": %q}]}]}}]})",
                           vlessPort, kUuid),
                    deps);
  ASSERT_TRUE(inst);
  t::TcpEcho echo;
  auto hp = parseHostPort(echo.address());
  // Opens a flow and checks one message round trip; the flow stays open.
  auto open = [&]() -> StreamConnPtr {
    auto d = inst->dispatcher()->dispatch(inst->context(), {Network::Tcp, *hp});
    EXPECT_TRUE(d);
    return d ? newLinkConn(d->link, *hp) : nullptr;
  };
  auto ping = [&](StreamConn* c) -> Error {
    return blockOn([](StreamConn* c) -> Task<Error> {
      c->setReadDeadline(Runtime::get().clock().now() + 10s);
      auto w = co_await c->write(span("ping"));
      if (!w) co_return w.error();
      uint8_t b[4];
      size_t n = 0;
      while (n < 4) {
        auto r = co_await c->read(std::span<uint8_t>(b + n, 4 - n));
        if (!r) co_return r.error();
        n += *r;
      }
      co_return Error{};
    }(c));
  };
  auto a = open(), b = open();
  ASSERT_FALSE(ping(a.get()));
  ASSERT_FALSE(ping(b.get()));
  EXPECT_EQ(carriers.load(), 1);
  inst->outbounds()->retireCarriers("vl");
  auto c = open();
  ASSERT_FALSE(ping(c.get()));
  EXPECT_EQ(carriers.load(), 2);
  EXPECT_FALSE(ping(a.get()));  // retired, still carrying
  inst->outbounds()->releaseCarriers("vl");
  EXPECT_TRUE(ping(a.get()));
  EXPECT_TRUE(ping(b.get()));
  EXPECT_FALSE(ping(c.get()));
  EXPECT_EQ(carriers.load(), 2);
  blockOn([](StreamConnPtr a, StreamConnPtr b, StreamConnPtr c) -> Task<void> {
    a->close();
    b->close();
    c->close();
    co_return;
  }(std::move(a), std::move(b), std::move(c)));
  blockOn(inst->close());
}

// Every protocol and stream layer this build speaks, each to a real server:
// a flow to an echo through it (and datagrams, where the outbound carries
// UDP), all routed by forced tags through one instance; and a chain whose
// first hop is one of them.
TEST_F(XrayInterop, EveryProtocolAndLayerReachesARealServer) {
  constexpr const char* kPw = "layer password";
  constexpr const char* kUser = "layer-user";
  std::map<std::string, uint16_t> port;
  auto p = [&](const std::string& name) {
    auto [it, fresh] = port.emplace(name, 0);
    if (fresh) it->second = t::freeTcpPort();
    return it->second;
  };
  std::string trojanIn = format(R"("protocol":"trojan","settings":{"clients":[{"password":%q}]})", kPw);
  std::string ssIn = format(R"("protocol":"shadowsocks","settings":{"method":%q,"password":%q,"network":"tcp,udp"})", kMethod, kPw);
  std::string vlessIn = format(R"("protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"})", kUuid);
  std::string vmessIn = format(R"("protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]})", kUuid);
  std::string inbounds =
      format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"security":"tls","tlsSettings":%s}},)", p("trojan tls"),
             trojanIn, t::v2rayTlsSettings({"http/1.1"})) +
      format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","security":"tls","tlsSettings":%s,"wsSettings":{"path":"/wss"}}},)",
             p("trojan wss"), trojanIn, t::v2rayTlsSettings({"http/1.1"})) +
      format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"http","security":"tls","tlsSettings":%s,"httpSettings":{"host":["localhost"],"path":"/h2"}}},)",
             p("trojan h2"), trojanIn, t::v2rayTlsSettings({"h2"})) +
      format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","wsSettings":{"path":"/ss"}}},)", p("ss ws"), ssIn) +
      format(R"({"listen":"127.0.0.1","port":%d,%s},)", p("vless"), vlessIn) +
      format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","security":"tls","tlsSettings":%s,"wsSettings":{"path":"/vl"}}},)",
             p("vless wss"), vlessIn, t::v2rayTlsSettings({"http/1.1"})) +
      format(R"({"listen":"127.0.0.1","port":%d,%s},)", p("vmess"), vmessIn) +
      format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}}},)", p("vmess ws"), vmessIn) +
      format(R"({"listen":"127.0.0.1","port":%d,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":%q,"pass":%q}],"udp":true,"ip":"127.0.0.1"}},)",
             p("socks"), kUser, kPw) +
      format(R"({"listen":"127.0.0.1","port":%d,"protocol":"http","settings":{"accounts":[{"user":%q,"pass":%q}]}})", p("http"),
             kUser, kPw);
  std::vector<uint16_t> v2rayPorts;
  for (auto& [name, pt] : port) v2rayPorts.push_back(pt);
  auto v2ray = t::startV2ray(inbounds, v2rayPorts);
  ASSERT_TRUE(v2ray->ready()) << v2ray->log();
  std::unique_ptr<t::ConfiguredServer> gfw;
  t::TcpEcho fallback;
  if (t::haveProgram("trojan")) {
    gfw = t::startTrojan(p("trojan-gfw"), kPw, fallback.port());
    ASSERT_TRUE(gfw->ready()) << gfw->log();
  }
  std::string why;
  std::string xrayBin = t::xrayProgram(&why);
  std::unique_ptr<t::ConfiguredServer> xrayCore;
  if (!xrayBin.empty()) {
    xrayCore = t::startV2ray(format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"/up","host":"localhost"}}})",
                                    p("trojan httpupgrade"), trojanIn),
                             {p("trojan httpupgrade")}, xrayBin);
    ASSERT_TRUE(xrayCore->ready()) << xrayCore->log();
  }

  struct Case {
    const char* tag;
    std::string outbound;  // without the tag
    bool udp;
    bool present;
  };
  // Half-close carried to the target and its end back, where the protocol
  // has an end marker that this v2ray answers (VLESS has none; v2ray ends a
  // VMess stream without its end chunk).
  auto untilEnd = [](const std::string& tag) { return !tag.starts_with("vless") && !tag.starts_with("vmess"); };
  auto trojan = [&](const char* name, const std::string& stream) {
    return format(R"("protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":%d,"password":%q}]},"streamSettings":%s)",
                  p(name), kPw, stream);
  };
  const std::string tls = R"("security":"tls","tlsSettings":{"serverName":"localhost","alpn":["http/1.1"]})";
  auto vless = [&](const char* name, const std::string& stream, const std::string& extra) {
    return format(R"("protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":%d,"users":[{"id":%q,"encryption":"none"}]}]},"streamSettings":%s%s)",
                  p(name), kUuid, stream, extra);
  };
  auto vmess = [&](const char* name, const std::string& stream, const char* security, const std::string& extra) {
    return format(R"("protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":%d,"users":[{"id":%q,"alterId":0,"security":%q}]}]},"streamSettings":%s%s)",
                  p(name), kUuid, security, stream, extra);
  };
  const std::vector<Case> cases = {
      {"trojan-tls", trojan("trojan tls", "{" + tls + "}"), true, true},
      {"trojan-wss", trojan("trojan wss", R"({"network":"ws","wsSettings":{"path":"/wss"},)" + tls + "}"), false, true},
      {"trojan-h2", trojan("trojan h2", R"({"network":"h2","httpSettings":{"path":"/h2","host":["localhost"]},"security":"tls","tlsSettings":{"serverName":"localhost"}})"),
       false, true},
      {"trojan-gfw", trojan("trojan-gfw", "{" + tls + "}"), true, gfw != nullptr},
      {"trojan-httpupgrade", trojan("trojan httpupgrade", R"({"network":"httpupgrade","httpupgradeSettings":{"path":"/up","host":"localhost"}})"),
       false, xrayCore != nullptr},
      {"ss-ws", format(R"("protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":%d,"method":%q,"password":%q}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ss"}})",
                       p("ss ws"), kMethod, kPw),
       false, true},
      {"socks", format(R"("protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":%d,"users":[{"user":%q,"pass":%q}]}]})",
                       p("socks"), kUser, kPw),
       true, true},
      {"http", format(R"("protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":%d,"users":[{"user":%q,"pass":%q}]}]})",
                      p("http"), kUser, kPw),
       false, true},
      {"vless", vless("vless", "{}", ""), true, true},
      {"vless-wss", vless("vless wss", R"({"network":"ws","wsSettings":{"path":"/vl"},)" + tls + "}", ""), true, true},
      {"vless-mux", vless("vless", "{}", R"(,"mux":{"enabled":true,"concurrency":4})"), true, true},
      {"vmess", vmess("vmess", "{}", "aes-128-gcm", ""), true, true},
      {"vmess-ws", vmess("vmess ws", R"({"network":"ws","wsSettings":{"path":"/vm"}})", "chacha20-poly1305", ""), false, true},
      {"vmess-mux", vmess("vmess", "{}", "auto", R"(,"mux":{"enabled":true,"concurrency":4,"xudpConcurrency":-1})"), true, true},
      // Trojan over TLS whose TCP leg runs through the SOCKS outbound.
      {"chain", trojan("trojan tls", R"({"sockopt":{"dialerProxy":"socks"},)" + tls + "}"), false, true},
  };
  std::string outs;
  for (const auto& c : cases) outs += (outs.empty() ? "" : ",") + format(R"({"tag":%q,%s})", c.tag, c.outbound);
  auto inst = start("{\"outbounds\": [" + outs + "]}");
  ASSERT_TRUE(inst);
  t::TcpEcho echo;
  t::UdpEcho udpEcho;
  std::string payload(100 * 1024, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  for (const auto& c : cases) {
    if (!c.present) continue;
    SCOPED_TRACE(c.tag);
    Context ctx = inst->context().withValue(kForcedOutboundTag, std::string(c.tag));
    auto got = blockOn(echoThrough(inst, ctx, echo.address(), payload, untilEnd(c.tag)));
    ASSERT_TRUE(got) << got.error().text() << "\n" << v2ray->log();
    EXPECT_TRUE(*got == payload) << got->size();
    if (!c.udp) continue;
    std::promise<std::string> reply;
    std::once_flag once;
    auto ud = inst->dispatcher()->newUdpDispatcher(ctx, [&](BufferPtr b, HostPort) {
      std::call_once(once, [&] { reply.set_value(std::string(reinterpret_cast<char*>(b->bytes().data()), b->size())); });
    });
    auto fut = reply.get_future();
    for (int i = 0; i < 5 && fut.wait_for(0s) != std::future_status::ready; ++i) {
      ud->dispatch(udpEcho.address(), span(std::string("datagram via ") + c.tag));
      fut.wait_for(2s);
    }
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(fut.get(), std::string("datagram via ") + c.tag);
    ud->close();
  }
  blockOn(inst->close());
  // The chain's first hop, v2ray's SOCKS inbound, connected to the Trojan
  // port itself.
  EXPECT_NE(v2ray->log().find(format("accepted tcp:127.0.0.1:%d", p("trojan tls"))), std::string::npos) << v2ray->log();
}

}  // namespace
}  // namespace lumarin::xray
