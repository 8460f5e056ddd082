#include "lumarin/config/supervise/traffic_policy.h"

#include <gtest/gtest.h>

#include "base/async.h"
#include "engines/proto/common/dial_marks.h"
#include "engines/proto/shadowsocks/test_conns.h"
#include "lumarin/config/supervise/bt_sniff_conn.h"

namespace lumarin::config {
namespace {

using namespace std::chrono_literals;
using configyaml::ConfigNode;
using ss::testing::bytes;
using ss::testing::ScriptedConn;
using ss::testing::ScriptedState;

class TrafficPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { Runtime::get().setClock(clock); }
  void TearDown() override { Runtime::get().resetForTests(); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(TrafficPolicyTest, SwitchesAndTheirLine) {
  struct Case {
    ConfigNode value;
    bool on;
  } values[] = {{ConfigNode(true), true},  {ConfigNode("true"), true}, {ConfigNode("1"), true},
                {ConfigNode(false), false}, {ConfigNode("yes"), false}, {ConfigNode("TRUE"), false},
                {ConfigNode(1), false},     {ConfigNode(), false}};
  for (const auto& v : values) {
    TrafficPolicy p = readTrafficPolicy(ConfigNode::Map{{"blockUDP", v.value}, {"bittorrentDirect", v.value}});
    EXPECT_EQ(p.blockUDP, v.on) << v.value.goValueText();
    EXPECT_EQ(p.bittorrentDirect, v.on);
    EXPECT_FALSE(p.blockQUIC);
  }
  EXPECT_FALSE(readTrafficPolicy(ConfigNode("not a map")).active());

  EXPECT_EQ(trafficPolicyLine({true, true, false}), "traffic policy: block-all-UDP");
  EXPECT_EQ(trafficPolicyLine({false, true, true}), "traffic policy: block-QUIC(udp:443) bittorrent-direct");
  EXPECT_EQ(trafficPolicyLine({false, false, true}), "traffic policy: bittorrent-direct");
}

// A packet connection that records what is sent through it.
class RecordingPacketConn final : public PacketConn {
 public:
  explicit RecordingPacketConn(std::vector<HostPort>& sent) : sent_(sent) {}
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t>) override { co_return fail(eofError()); }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    sent_.push_back(dst);
    co_return buf.size();
  }
  Error close() override { return {}; }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"127.0.0.1", 5000}; }

 private:
  std::vector<HostPort>& sent_;
};

TransportPairPtr pairWith(std::vector<HostPort>& sent, std::string knownFailure = "") {
  PacketListener l{{ConnType::Tunneled, "s:1"}, [&sent](Context) -> Task<Result<PacketConnPtr>> {
                     co_return PacketConnPtr(std::make_unique<RecordingPacketConn>(sent));
                   }};
  if (!knownFailure.empty()) l.knownUDPFailure = [knownFailure] { return knownFailure; };
  auto dialer = std::make_shared<const StreamDialer>(StreamDialer{{ConnType::Tunneled, "s:1"}, nullptr});
  return std::make_shared<const TransportPair>(
      TransportPair{dialer, std::make_shared<const PacketListener>(std::move(l))});
}

TEST_F(TrafficPolicyTest, PacketSideWrappers) {
  std::vector<HostPort> sent;
  auto pair = pairWith(sent, "the route carries no UDP");
  EXPECT_EQ(applyTrafficPolicy(pair, {}, nullptr), pair) << "nothing applies";

  // blockQUIC: 443 is reported sent and dropped, the rest passes; the known
  // failure of the wrapped listener shows through.
  auto quic = applyTrafficPolicy(pair, {false, true, false}, nullptr);
  EXPECT_EQ(KnownUDPUnsupported(quic->packetListener), "the route carries no UDP");
  blockOn([](PacketListenerPtr l) -> Task<void> {
    auto c = co_await l->listenPacket(Context::background());
    EXPECT_TRUE(c);
    uint8_t d[100] = {};
    HostPort quicDst{"8.8.8.8", 443}, dnsDst{"8.8.8.8", 53};
    auto toQuic = co_await (*c)->writeTo(d, quicDst);
    auto toDns = co_await (*c)->writeTo(d, dnsDst);
    EXPECT_EQ(toQuic.value_or(0), 100u);
    EXPECT_EQ(toDns.value_or(0), 100u);
  }(quic->packetListener));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].port, 53);

  // blockUDP wins over blockQUIC and answers the known failure itself.
  auto blocked = applyTrafficPolicy(pair, {true, true, false}, nullptr);
  EXPECT_EQ(KnownUDPUnsupported(blocked->packetListener), kBlockUDPReason);
  EXPECT_EQ(blocked->packetListener->info.firstHop, "s:1");
  EXPECT_EQ(blocked->streamDialer, pair->streamDialer);
  EXPECT_EQ(KnownUDPUnsupported(nullptr), "");
}

TEST_F(TrafficPolicyTest, BlackholeNeverSendsAndReadsEndOnlyByCloseOrDeadline) {
  auto l = newBlackholeListener({});
  auto conn = std::move(*blockOn(l->listenPacket(Context::background())));
  EXPECT_EQ(conn->localAddr().str(), "0.0.0.0:0");
  uint8_t b[8] = {};
  auto w = blockOn(conn->writeTo(b, {"1.1.1.1", 53}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "udp blocked by traffic policy");

  // A read past its deadline ends at once; a pending read ends when the
  // deadline passes, and a later deadline set meanwhile is honoured.
  conn->setReadDeadline(clock->now() - 1s);
  auto past = blockOn(conn->readFrom(b));
  ASSERT_FALSE(past);
  EXPECT_TRUE(is(past.error(), timeoutError()));
  conn->setReadDeadline(std::nullopt);

  auto check = [&](auto finish, const Error& want) {
    std::promise<Result<std::pair<size_t, HostPort>>> done;
    auto fut = done.get_future();
    asio::co_spawn(Runtime::get().executor(), conn->readFrom(b),
                   [&done](std::exception_ptr, Result<std::pair<size_t, HostPort>> r) { done.set_value(r); });
    drainLoop();
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
    finish();
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), want)) << r.error().text();
  };
  check(
      [&] {
        // Connection calls belong on the loop.
        asio::post(Runtime::get().executor(), [&] { conn->setReadDeadline(clock->now() + 10s); });
        drainLoop();
        clock->advance(9s);
        drainLoop();
        clock->advance(1s);
      },
      timeoutError());
  conn->setReadDeadline(std::nullopt);
  check([&] { asio::post(Runtime::get().executor(), [&] { conn->close(); }); }, closedConnError());
  EXPECT_TRUE(is(blockOn(conn->writeTo(b, {"1.1.1.1", 53})).error(), closedConnError()));
  ss::testing::destroyOnLoop(conn);
}

// Dial functions that record which path was taken and hand out scripted
// connections.
struct Dials {
  std::shared_ptr<ScriptedState> proxyState = std::make_shared<ScriptedState>();
  std::shared_ptr<ScriptedState> directState = std::make_shared<ScriptedState>();
  int proxy = 0, direct = 0;
  bool silent = false;
  bool offerDirect = true;

  StreamDialFn proxyDial() {
    return [this](Context ctx, std::string) -> Task<Result<StreamConnPtr>> {
      ++proxy;
      silent = proto::clientSilent(ctx);
      co_return StreamConnPtr(std::make_unique<ScriptedConn>(proxyState));
    };
  }
  std::function<StreamDialFn()> directSource() {
    return [this]() -> StreamDialFn {
      if (!offerDirect) return nullptr;
      return [this](Context, std::string) -> Task<Result<StreamConnPtr>> {
        ++direct;
        co_return StreamConnPtr(std::make_unique<ScriptedConn>(directState));
      };
    };
  }
};

const std::string kHandshake = std::string("\x13") + "BitTorrent protocol" + std::string(48, 'x');

TEST_F(TrafficPolicyTest, SniffingConnectionChoosesItsPathByTheFirstBytes) {
  struct Case {
    std::string name, first;
    bool offerDirect;
    int wantProxy, wantDirect;
  } cases[] = {
      {"tls client hello", std::string("\x16\x03\x01\x02\x00", 5), true, 1, 0},
      {"bittorrent handshake", kHandshake, true, 0, 1},
      {"no direct dial now", kHandshake, false, 1, 0},
      {"prefix cut short", kHandshake.substr(0, 19), true, 1, 0},
  };
  for (const auto& c : cases) {
    Dials d;
    d.offerDirect = c.offerDirect;
    auto conn = newBtSniffConn(Context::background(), "203.0.113.5:6881", d.proxyDial(), d.directSource());
    EXPECT_EQ(conn->remoteAddr().str(), "203.0.113.5:6881") << c.name;
    EXPECT_EQ(*blockOn(conn->write(bytes(c.first))), c.first.size()) << c.name;
    EXPECT_EQ(d.proxy, c.wantProxy) << c.name;
    EXPECT_EQ(d.direct, c.wantDirect) << c.name;
    EXPECT_FALSE(d.silent) << c.name;
    auto& used = c.wantDirect ? *d.directState : *d.proxyState;
    EXPECT_EQ(used.allWritten(), std::vector<uint8_t>(c.first.begin(), c.first.end())) << c.name;
    ss::testing::destroyOnLoop(conn);
  }
}

// An application that reads first is dialled through the proxy, marked
// client-silent, after 500 ms (sooner at its read deadline); what it set
// before the dial reaches the real connection.
TEST_F(TrafficPolicyTest, SniffingConnectionThatReadsFirst) {
  for (bool shortDeadline : {false, true}) {
    Dials d;
    d.proxyState->stream = {'+', 'O', 'K'};
    auto conn = newBtSniffConn(Context::background(), "203.0.113.5:110", d.proxyDial(), d.directSource());
    blockOn(conn->closeWrite());
    if (shortDeadline) conn->setReadDeadline(clock->now() + 100ms);
    std::promise<Result<size_t>> done;
    auto fut = done.get_future();
    uint8_t buf[8];
    asio::co_spawn(Runtime::get().executor(), conn->read(buf),
                   [&done](std::exception_ptr, Result<size_t> r) { done.set_value(r); });
    drainLoop();
    clock->advance(shortDeadline ? 99ms : 499ms);
    drainLoop();
    EXPECT_EQ(d.proxy, 0);
    clock->advance(1ms);
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(d.proxy, 1);
    EXPECT_TRUE(d.silent);
    EXPECT_TRUE(d.proxyState->writeClosed);
    ss::testing::destroyOnLoop(conn);
  }
}

TEST_F(TrafficPolicyTest, SniffingConnectionClosedBeforeItsDial) {
  Dials d;
  auto conn = newBtSniffConn(Context::background(), "203.0.113.5:1", d.proxyDial(), d.directSource());
  conn->close();
  uint8_t b[4];
  EXPECT_TRUE(is(blockOn(conn->read(b)).error(), closedConnError()));
  EXPECT_TRUE(is(blockOn(conn->write(bytes("abc"))).error(), closedConnError()));
  EXPECT_EQ(d.proxy + d.direct, 0);
  ss::testing::destroyOnLoop(conn);
}

TEST_F(TrafficPolicyTest, StreamSideNeedsADirectDialAndHonoursTheGate) {
  std::vector<HostPort> sent;
  auto pair = pairWith(sent);
  EXPECT_EQ(applyTrafficPolicy(pair, {false, false, true}, [] { return StreamDialFn(); })->streamDialer,
            pair->streamDialer)
      << "no direct dial: BitTorrent stays on the proxy";
  Dials d;
  auto gated = applyTrafficPolicyGated(pair, {false, false, true}, d.directSource(),
                                       [](const Context&) { return Error::make("gate says no"); });
  EXPECT_NE(gated->streamDialer, pair->streamDialer);
  auto r = blockOn(gated->dialStream(Context::background(), "203.0.113.5:6881"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gate says no");
}

TEST_F(TrafficPolicyTest, RouteVerdictsReachTheSinkOfTheirEpoch) {
  std::vector<std::string> got;
  uint64_t e = nextConnEpoch();
  noteUDPRouteChanged(e, "no udp here");  // stored before any sink
  SetUDPRouteSink([&](const std::string& r) { got.push_back(r); });
  noteUDPRouteChanged(e - 1, "stale");     // another epoch: ignored
  noteUDPRouteChanged(e, "");
  nextConnEpoch();
  noteUDPRouteChanged(e, "old epoch");
  SetUDPRouteSink(nullptr);
  noteUDPRouteChanged(currentConnEpoch(), "nobody listens");
  EXPECT_EQ(got, (std::vector<std::string>{"no udp here", ""}));
}

}  // namespace
}  // namespace lumarin::config
