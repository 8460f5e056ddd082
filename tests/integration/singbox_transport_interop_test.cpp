// The `singbox` transport against real servers on loopback: v2ray (VLESS),
// ss-server and trojan as members of a URL-test group, a loopback 204
// server as the test URL, delay relays that make two members slower.
//
// The group carries flows through its fastest member; a member stopped by
// process id leaves and flows fall back to the others; a burst of dials
// through the dead selection starts the 45 s avoidance; the restarted
// member comes back. A server-speaks-first port (a banner server reached
// through socat on port 993) gets its request header at open, so its
// banner arrives before the application writes anything. The sub-parser's
// real build registers the live transport; rebuilds adopt, abort on a
// changed epoch, and park a fresh configuration that does not answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/platform_flags.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "configyaml/yaml_reader.h"
#include "engines/proto/tls/tls_carrier.h"
#include "integration/proxy_peers.h"
#include "integration/ss_server.h"
#include "lumarin/config/singbox/sb_install.h"
#include "lumarin/config/singbox/sb_stream_conn.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"
#include "support/http204.h"
#include "support/servers.h"

namespace lumarin::config {
namespace {

namespace t = lumarin::testing;
using namespace std::chrono_literals;

constexpr const char* kPassword = "transport-password";
constexpr const char* kSsMethod = "chacha20-ietf-poly1305";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string vlessInbound(uint16_t port) {
  return format(
      R"({"listen":"127.0.0.1","port":%d,"protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"},"streamSettings":{"network":"tcp"}})",
      port, kUuid);
}

struct Lab {
  uint16_t vlessPort = t::freeTcpPort(), trojanPort = t::freeTcpPort();
  std::unique_ptr<t::ConfiguredServer> v2ray, trojan;
  std::unique_ptr<t::SsServer> ss;
  std::unique_ptr<t::TcpEcho> echo, fallback;
  std::unique_ptr<t::Http204> http204;
  std::unique_ptr<t::DelayRelay> slowSs, slowTrojan;

  Lab() {
    ::signal(SIGPIPE, SIG_IGN);
    t::TestCA::get();
    echo = std::make_unique<t::TcpEcho>();
    fallback = std::make_unique<t::TcpEcho>("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    http204 = std::make_unique<t::Http204>();
    startV2ray();
    if (t::haveProgram("trojan")) trojan = t::startTrojan(trojanPort, kPassword, fallback->port());
    if (t::haveProgram("ss-server")) ss = std::make_unique<t::SsServer>(kSsMethod, kPassword, false);
    if (ss) slowSs = std::make_unique<t::DelayRelay>(HostPort{"127.0.0.1", ss->port()}, 120ms);
    slowTrojan = std::make_unique<t::DelayRelay>(HostPort{"127.0.0.1", trojanPort}, 60ms);
  }
  void startV2ray() {
    if (t::haveProgram("v2ray")) v2ray = t::startV2ray(vlessInbound(vlessPort), {vlessPort});
  }
  bool ready() const { return v2ray && v2ray->ready() && trojan && trojan->ready() && ss && ss->ready(); }

  std::string vless(const char* tag, uint16_t port) const {
    return format(R"({"type": "vless", "tag": %q, "server": "127.0.0.1", "server_port": %d, "uuid": %q})", tag, port,
                  kUuid);
  }
  std::string groupDoc() const {
    return format(R"({"outbounds": [
        {"type": "urltest", "tag": "g", "outbounds": ["v", "s", "t"], "url": %q, "interval": "10m"},
        %s,
        {"type": "shadowsocks", "tag": "s", "server": "127.0.0.1", "server_port": %d, "method": %q, "password": %q},
        {"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": %d, "password": %q,
         "tls": {"enabled": true, "server_name": "localhost", "alpn": ["http/1.1"]}},
        {"type": "direct", "tag": "direct"}], "route": {"final": "g"}})",
                  http204->url(), vless("v", vlessPort), slowSs->port(), kSsMethod, kPassword, slowTrojan->port(),
                  kPassword);
  }
};

std::unique_ptr<Lab>& labSlot() {
  static std::unique_ptr<Lab> l;
  return l;
}
Lab& lab() {
  if (!labSlot()) labSlot() = std::make_unique<Lab>();
  return *labSlot();
}

// The servers are shared by the tests and stopped (by process id) at the end.
class LabEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { labSlot().reset(); }
};
[[maybe_unused]] const ::testing::Environment* const kLab = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

class SbTransportInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab().ready())
      FAIL() << "v2ray, trojan or ss-server is missing or did not start (scripts/setup installs them)";
    ASSERT_FALSE(proto::addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
    clearRouteLogBufferForTests();
    setConnectivityCheckEndpoint({"127.0.0.1", lab().http204->port(), "local"});
  }
  void TearDown() override {
    setNativeDesktop(false);
    if (transport_) blockOn(transport_->shutdown());
    transport_.reset();
    clearLiveTransport();
    closeAbandonedInstance();
    blockOn(drainInstanceCloses());
    if (state_.core) state_.core->instance()->closeBlocking();
    // The servers of the lab run on the loop for the whole run: only the
    // clock a test changed is put back.
    Runtime::get().setClock(std::make_shared<SystemClock>());
  }

  // A transport over doc, after the group's first selection.
  SbTransportPtr build(const std::string& doc) {
    SbBuildSteps steps;
    auto st = sbBuildCore(doc, steps, {});
    EXPECT_TRUE(st) << st.error().text();
    if (!st) return nullptr;
    state_ = *st;
    if (sbLargestGroup(*st->core->instance()) > 1) {
      bool seen = blockOn(sbWaitFirstSelection({}, st->core->instance(), 15s));
      EXPECT_TRUE(seen);
    }
    transport_ = SbTransport::create(*st, doc, {});
    return transport_;
  }

  SbState state_;
  SbTransportPtr transport_;
};

Task<Result<std::vector<uint8_t>>> roundTrip(SbTransportPtr t, std::string target, std::vector<uint8_t> data) {
  using namespace boost::asio::experimental::awaitable_operators;
  Context ctx;
  auto c = co_await t->dialStream(ctx, target);
  if (!c) co_return fail(c.error());
  StreamConnPtr conn = std::move(*c);
  conn->setDeadline(Runtime::get().clock().now() + 20s);
  auto [werr, got] = co_await (t::writeAll(conn.get(), data) && t::readExactly(conn.get(), data.size()));
  (void)conn->close();
  if (werr) co_return fail(werr);
  co_return got;
}

// Three dials at once, each round-tripping data; the errors of those that
// failed.
Task<std::vector<Error>> burst(SbTransportPtr t, std::string target) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto data = t::pattern(4096, 3);
  auto [a, b, c] = co_await (roundTrip(t, target, data) && roundTrip(t, target, data) && roundTrip(t, target, data));
  std::vector<Error> errs;
  for (auto* r : {&a, &b, &c})
    if (!*r)
      errs.push_back(r->error());
    else if (**r != data)
      errs.push_back(Error::make("echo differs"));
  co_return errs;
}

TEST_F(SbTransportInterop, TheGroupFallsBackAvoidsADeadSelectionAndTakesItBackWhenItReturns) {
  Lab& l = lab();
  auto t = build(l.groupDoc());
  ASSERT_TRUE(t);
  auto group = std::dynamic_pointer_cast<singbox::OutboundGroup>(t->state().out);
  ASSERT_TRUE(group);
  // The selection follows the round, after every member's entry.
  ASSERT_TRUE(t::waitUntil([&] { return t->aliveMembersSorted().size() == 3 && !group->now().empty(); }, 15s));
  EXPECT_EQ(group->now(), "v") << "VLESS to v2ray has no relay in front: the fastest";
  auto alive = t->aliveMembersSorted();
  EXPECT_EQ(alive.front()->tag(), "v");

  auto data = t::pattern(256 * 1024, 9);
  auto got = blockOn(roundTrip(t, l.echo->address(), data));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == data);

  // The selection dies: every dial of the burst falls back to a live
  // member, and the third failure of the same route starts the avoidance.
  l.v2ray->stop();
  auto errs = blockOn(burst(t, l.echo->address()));
  EXPECT_TRUE(errs.empty()) << errs.front().text();
  EXPECT_EQ(t->avoided(), "v");
  EXPECT_FALSE(state_.history->load("v")) << "a dead member leaves the history";
  EXPECT_TRUE(waitRouteLogBuffer(
      "selected route v failed 3 dials in a row (a live alternative carried them) → routing NEW connections around it "
      "for 45s (seamless; open connections untouched)",
      5000ms))
      << routeLogBuffer();
  EXPECT_NE(group->now(), "v");
  got = blockOn(roundTrip(t, l.echo->address(), data));
  ASSERT_TRUE(got) << got.error().text();

  // The member returns on its port and the next round takes it back.
  l.startV2ray();
  ASSERT_TRUE(l.v2ray->ready()) << l.v2ray->log();
  auto g = std::dynamic_pointer_cast<singbox::URLTestGroup>(group);
  ASSERT_TRUE(g);
  auto delays = blockOn([](std::shared_ptr<singbox::URLTestGroup> g) -> Task<std::map<std::string, uint16_t>> {
    co_return co_await g->urlTest(Context());
  }(g));
  EXPECT_TRUE(delays.count("v"));
  EXPECT_TRUE(state_.history->load("v"));
  EXPECT_EQ(group->now(), "v");
}

TEST_F(SbTransportInterop, ASlowRouteMovesNewConnectionsOnlyToAClearlyBetterProbedAlternative) {
  Lab& l = lab();
  if (!l.v2ray->ready()) l.startV2ray();
  // Two members: VLESS direct to v2ray (selected, the fastest) and
  // Shadowsocks behind a 120 ms relay.
  auto t = build(format(R"({"outbounds": [
      {"type": "urltest", "tag": "g", "outbounds": ["v", "s"], "url": %q, "interval": "10m"}, %s,
      {"type": "shadowsocks", "tag": "s", "server": "127.0.0.1", "server_port": %d, "method": %q, "password": %q}]})",
                        l.http204->url(), l.vless("v", l.vlessPort), l.slowSs->port(), kSsMethod, kPassword));
  ASSERT_TRUE(t);
  auto group = std::dynamic_pointer_cast<singbox::OutboundGroup>(t->state().out);
  ASSERT_TRUE(t::waitUntil([&] { return t->aliveMembersSorted().size() == 2 && !group->now().empty(); }, 15s));
  ASSERT_EQ(group->now(), "v");

  auto switchAt = [&](int rtt) {
    return blockOn(
        [](SbTransportPtr t, int rtt) -> Task<bool> { co_return co_await t->maybeSwitchRouteAsync(rtt); }(t, rtt));
  };
  // Measured 150 ms: the alternative's probe is not twice as fast.
  EXPECT_FALSE(switchAt(150));
  EXPECT_TRUE(waitRouteLogBuffer("route v degraded (150ms) but alternative s (", 1000ms)) << routeLogBuffer();
  EXPECT_EQ(t->avoided(), "");
  // Measured 5 s: new connections move, the tunnel stays.
  EXPECT_TRUE(switchAt(5000));
  EXPECT_TRUE(
      waitRouteLogBuffer("route v severely degraded (5000ms) → SEAMLESS switch: new connections via s (", 1000ms))
      << routeLogBuffer();
  EXPECT_EQ(t->avoided(), "v");
  auto data = t::pattern(8192, 4);
  auto got = blockOn(roundTrip(t, l.echo->address(), data));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == data);
  // New connections, liveness dials included, go around the avoided route.
  for (int i = 0; i < 2; ++i) {
    auto c = i ? blockOn(t->dialStreamNoSpread({}, l.echo->address())) : blockOn(t->dialStream({}, l.echo->address()));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(static_cast<SbStreamConn&>(**c).outboundTag(), "s");
    (void)(*c)->close();
  }
}

TEST_F(SbTransportInterop, AFinishedFlowDrainsItsCarrierUntilTheInstanceEndsItsDrains) {
  Lab& l = lab();
  if (!l.v2ray->ready()) l.startV2ray();
  // A target that accepts (in the kernel's backlog) and never reads: what
  // the flow sends piles up in v2ray and then in the carrier's send queue.
  int sink = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sink, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(sink, 4), 0);
  ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto t = build(format(R"({"outbounds": [%s]})", l.vless("v", l.vlessPort)));
  ASSERT_TRUE(t);
  auto c = blockOn(t->dialStream({}, target));
  ASSERT_TRUE(c) << c.error().text();
  auto& conn = static_cast<SbStreamConn&>(**c);
  // The upload stalls: v2ray stops reading, the carrier's queue fills.
  auto big = std::make_shared<std::vector<uint8_t>>(t::pattern(32 << 20, 8));
  TaskGroup writer("the stalled upload");
  writer.spawn(
      [](SbStreamConn* c, std::shared_ptr<std::vector<uint8_t>> data) -> Task<void> { (void)co_await c->write(*data); }(
                                                                          &conn, big),
      "the stalled upload");
  ASSERT_TRUE(t::waitUntil(
      [&] {
        auto st = conn.carrierState();
        return st && st->unacked > (1u << 20);
      },
      10s));
  // Both halves closed on the current instance: a drain, not a close (the
  // stalled write ends with the carrier's sending side).
  ASSERT_FALSE(blockOn(conn.closeWrite()));
  writer.join();
  blockOn([](SbStreamConn* c) -> Task<void> {
    (void)c->closeRead();
    co_return;
  }(&conn));
  EXPECT_TRUE(conn.draining());
  EXPECT_TRUE(t::waitUntil([&] { return state_.core->drains() == 1; }, 5s));
  EXPECT_FALSE(conn.closed());
  // The instance's drains end (a rebuild replaced it, the session ended):
  // the carrier is closed at once.
  state_.core->stopDrains();
  EXPECT_TRUE(t::waitUntil([&] { return conn.closed(); }, 5s));
  EXPECT_EQ(state_.core->drains(), 0u);
  c->reset();
  ::close(sink);
}

TEST_F(SbTransportInterop, AServerSpeaksFirstPortGetsItsHeaderAtOpenAndTheBannerArrives) {
  if (::geteuid() != 0 || !t::haveProgram("socat")) GTEST_SKIP() << "port 993 needs root, and socat";
  Lab& l = lab();
  // A mail server's greeting on an ephemeral port, reached on port 993 of a
  // loopback address of its own through socat.
  t::TcpEcho banner("* OK IMAP4rev1 ready\r\n");
  t::TempDir dir;
  auto socat = t::Child::start(
      {"socat", "TCP-LISTEN:993,bind=127.0.0.77,reuseaddr,fork", "TCP:127.0.0.1:" + std::to_string(banner.port())},
      dir.file("socat.log"));
  ASSERT_TRUE(t::waitTcpAddress("127.0.0.77", 993)) << socat.log();
  if (!l.v2ray->ready()) l.startV2ray();
  auto t = build(format(R"({"outbounds": [%s]})", l.vless("v", l.vlessPort)));
  ASSERT_TRUE(t);
  // With the runtime's clock stopped, the 300 ms kick never fires: only a
  // header written at open lets v2ray reach the server.
  auto manual = std::make_shared<ManualClock>();
  Runtime::get().setClock(manual);
  auto conn = blockOn(t->dialStream({}, "127.0.0.77:993"));
  ASSERT_TRUE(conn) << conn.error().text();
  auto got = std::make_shared<std::optional<Result<std::vector<uint8_t>>>>();
  std::atomic<bool> done{false};
  TaskGroup reader("the banner reader");
  reader.spawn(
      [](StreamConn* c, std::shared_ptr<std::optional<Result<std::vector<uint8_t>>>> got,
         std::atomic<bool>* done) -> Task<void> {
        *got = co_await t::readExactly(c, 22);
        done->store(true);
      }(conn->get(), got, &done),
      "the banner reader");
  bool arrived = t::waitUntil([&] { return done.load(); }, 10s);
  (void)(*conn)->close();
  reader.join();
  ASSERT_TRUE(arrived) << "no banner: the header did not leave at open";
  ASSERT_TRUE(got->has_value() && **got) << (**got).error().text();
  EXPECT_EQ(std::string((**got)->begin(), (**got)->end()), "* OK IMAP4rev1 ready\r\n");
}

TEST_F(SbTransportInterop, TheHostProcessRidesTheRunningInstanceForTheSameDocument) {
  Lab& l = lab();
  if (!l.v2ray->ready()) l.startV2ray();
  setNativeDesktop(true);
  auto node = configyaml::ParseConfigYAML(l.groupDoc());
  ASSERT_TRUE(node);
  auto first = blockOn(parseSingboxTransport({}, *node, {}));
  ASSERT_TRUE(first) << first.error().text();
  CoreInstancePtr running = retainedInstance();
  ASSERT_TRUE(running);
  // The same document again within 30 s: no new instance.
  auto second = blockOn(parseSingboxTransport({}, *node, {}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(coreReused());
  EXPECT_EQ(retainedInstance(), running);
  auto c = blockOn((*second)->dialStream({}, l.echo->address()));
  ASSERT_TRUE(c) << c.error().text();
  (void)(*c)->close();
  // Emptied on the host's word: the next parse builds afresh.
  reuseClear();
  auto third = blockOn(parseSingboxTransport({}, *node, {}));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(coreReused());
  EXPECT_NE(retainedInstance(), running);
  setNativeDesktop(false);
  if (auto live = std::dynamic_pointer_cast<SbTransport>(liveTransport())) blockOn(live->shutdown());
}

TEST_F(SbTransportInterop, ARealBuildIsLiveAndRebuildsAdoptAbortAndPark) {
  Lab& l = lab();
  if (!l.v2ray->ready()) l.startV2ray();
  auto node = configyaml::ParseConfigYAML(l.groupDoc());
  ASSERT_TRUE(node);
  auto pair = blockOn(parseSingboxTransport({}, *node, {}));
  ASSERT_TRUE(pair) << pair.error().text();
  ASSERT_TRUE(HasLiveTunnel());
  auto live = std::dynamic_pointer_cast<SbTransport>(liveTransport());
  ASSERT_TRUE(live);
  EXPECT_EQ(blockOn(ProbeLiveTunnel()), 1);
  auto data = t::pattern(64 * 1024, 5);
  Context ctx;
  auto c = blockOn((*pair)->dialStream(ctx, l.echo->address()));
  ASSERT_TRUE(c) << c.error().text();
  (void)(*c)->close();

  // The same configuration again: a new instance, verified, retained.
  CoreInstancePtr before = live->liveInstance();
  EXPECT_TRUE(blockOn(live->rebuild("", currentConnEpoch())));
  EXPECT_NE(live->liveInstance(), before);
  EXPECT_EQ(retainedInstance(), live->liveInstance());

  // A rebuild asked for an epoch that moved on installs nothing.
  CoreInstancePtr now = live->liveInstance();
  EXPECT_FALSE(blockOn(live->rebuild("", currentConnEpoch() + 1)));
  EXPECT_EQ(live->liveInstance(), now);
  EXPECT_TRUE(waitRouteLogBuffer(
      "[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)", 1000ms));

  // A fresh configuration whose only server is gone is parked, not trusted.
  uint16_t dead = t::freeTcpPort();
  std::string fresh = format(R"({"outbounds": [%s]})", l.vless("x", dead));
  EXPECT_FALSE(blockOn(live->rebuild(fresh, currentConnEpoch())));
  EXPECT_TRUE(live->hasParked());
  EXPECT_TRUE(waitRouteLogBuffer("[reconnect] box rebuilt but the fresh exit did NOT answer a liveness probe", 1000ms));
  // Its server comes up: the next re-dial adopts the parked instance as it
  // is, without building anything.
  CoreInstancePtr parked = live->liveInstance();
  auto late = t::startV2ray(vlessInbound(dead), {dead});
  ASSERT_TRUE(late && late->ready()) << (late ? late->log() : "");
  EXPECT_TRUE(blockOn(live->rebuild("", currentConnEpoch())));
  EXPECT_FALSE(live->hasParked());
  EXPECT_EQ(live->liveInstance(), parked);
  EXPECT_EQ(live->redialSeedConfig(), fresh);
  EXPECT_TRUE(
      waitRouteLogBuffer("[reconnect] the parked fresh config is the running instance and answers a liveness "
                         "probe — adopting it as the last-known-good",
                         1000ms));
  // With the server gone again, a re-dial rebuilds from that last known good
  // configuration and reports the dead exit.
  late.reset();
  EXPECT_FALSE(blockOn(live->rebuild("", currentConnEpoch())));
  EXPECT_NE(live->liveInstance(), parked);
  EXPECT_FALSE(live->hasParked()) << "only a fresh configuration is parked";
  blockOn(live->shutdown());
}

}  // namespace
}  // namespace lumarin::config
