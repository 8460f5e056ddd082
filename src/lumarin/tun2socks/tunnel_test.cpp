// The tunnel engine through its host interface, with crafted packets in and
// a recording writer out.
#include "lumarin/tun2socks/tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "base/log.h"
#include "base/route_log.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "lumarin/tun2socks/tcp_relay.h"
#include "lumarin/tun2socks/tunnel_engine.h"
#include "lumarin/tun2socks/udp_dns_probe.h"
#include "stack/stack_packets.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::tun2socks {
namespace {

namespace st = stack::testing;

class RecordingWriter final : public TunWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    if (failWrites) return fail(Error::make("device gone"));
    packets.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return p.size();
  }
  Error Close() override {
    std::lock_guard lk(mu);
    ++closes;
    return {};
  }
  std::optional<st::Packet> next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return !packets.empty(); })) return std::nullopt;
    auto p = st::parsePacket(packets.front());
    packets.pop_front();
    return p;
  }
  int closeCount() {
    std::lock_guard lk(mu);
    return closes;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> packets;
  int closes = 0;
  bool failWrites = false;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSinks({sink_});
    setCoreLogDir(dir_.path());
  }
  void TearDown() override {
    for (auto& t : tunnels_) {
      t->Disconnect();
      // Discarded tunnels leave their stack open for a successor.
      std::dynamic_pointer_cast<LumarinTunnel>(t)->lwipStack->close();
    }
    stack::registerOutputFn(nullptr);
    stack::registerTCPConnHandler(nullptr);
    stack::registerUDPConnHandler(nullptr);
    setCoreLogDir("");
    log::setSinks({log::stderrSink(log::Level::Warn)});
    drainLoop();
  }

  ClientPtr directClient() { return std::make_shared<Client>(newTcpDialer(), newUdpListener(), nullptr); }
  std::shared_ptr<LumarinTunnel> build(std::shared_ptr<RecordingWriter> w, bool udp = false) {
    auto r = ConnectLumarinTunnel(deps_, w, directClient(), udp);
    EXPECT_FALSE(r.error) << (r.error ? r.error->text() : "");
    if (!r.tunnel) return nullptr;
    tunnels_.push_back(r.tunnel);
    return std::dynamic_pointer_cast<LumarinTunnel>(r.tunnel);
  }
  bool logged(log::Level level, const std::string& msg) {
    for (const auto& r : sink_->records())
      if (r.level == level && r.message == msg) return true;
    return false;
  }

  lumarin::testing::TempDir dir_;
  // The collaborators of the tunnels a test builds; each test sets what it
  // observes before build().
  TunnelDeps deps_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::vector<TunnelPtr> tunnels_;
  const HostPort app_{"10.0.0.2", 40000};
};

const std::string kQuery(
    "\x00\x07\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03"
    "com\x00\x00\x01\x00\x01",
    21);

TEST_F(TunnelTest, MissingArguments) {
  auto noWriter = ConnectLumarinTunnel(deps_, nullptr, directClient(), true);
  ASSERT_TRUE(noWriter.error);
  EXPECT_EQ(noWriter.error->text(), "(ERR_INTERNAL_ERROR) must provide a TunWriter");
  auto noClient = ConnectLumarinTunnel(deps_, std::make_shared<RecordingWriter>(), nullptr, true);
  ASSERT_TRUE(noClient.error);
  EXPECT_EQ(noClient.error->text(), "(ERR_INTERNAL_ERROR) must provide a client instance");
  EXPECT_FALSE(noWriter.tunnel || noClient.tunnel);
}

TEST_F(TunnelTest, DisconnectEndsTheTunnelOnce) {
  auto w = std::make_shared<RecordingWriter>();
  auto t = build(w);
  ASSERT_TRUE(t);
  uint64_t starts = tunnelStartCount();
  EXPECT_GE(starts, 1u);
  EXPECT_TRUE(t->IsConnected());
  t->Disconnect();
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(w->closeCount(), 1);
  auto r = t->Write(st::buildUdp(app_, {"198.18.0.53", 53}, st::bytes(kQuery)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to write, network stack closed");
  t->Disconnect();
  EXPECT_EQ(w->closeCount(), 1);
  EXPECT_FALSE(engineState()->previousStackClosing.load());
  bool guards = false;
  for (const auto& rec : sink_->records())
    guards =
        guards || (rec.level == log::Level::Info && rec.message.rfind("T2SGUARD tcpconn guards: writeMid=", 0) == 0);
  EXPECT_TRUE(guards);
}

TEST_F(TunnelTest, TrafficCountersActivityAndCloseReport) {
  std::function<uint64_t()> activity;
  deps_.publishActivity = [&](std::function<uint64_t()> fn) { activity = std::move(fn); };
  int closes = 0;
  deps_.reportClose = [&] { ++closes; };
  auto w = std::make_shared<RecordingWriter>();
  auto t = build(w);
  ASSERT_TRUE(t && activity);
  auto query = st::buildUdp(app_, {"198.18.0.53", 53}, st::bytes(kQuery));
  ASSERT_TRUE(t->Write(query));
  auto reply = w->next();  // UDP is off: the fallback answers
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload[2], 0x83);
  EXPECT_EQ(reply->payload[7], 1);
  size_t replySize = query.size();  // the reply is the query with its flags changed
  // The reply may reach the writer a moment before it is counted.
  for (int i = 0; i < 200 && activity() != query.size() + replySize; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(activity(), query.size() + replySize);
  t->Disconnect();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(lumarin::testing::readFile(stateFilePath(kTrafficFileName)),
            std::to_string(query.size()) + " " + std::to_string(replySize));
}

TEST_F(TunnelTest, DialFailureResetsOnlyThatConnection) {
  auto failing = std::make_shared<const StreamDialer>(
      StreamDialer{{}, [](Context, std::string) -> Task<Result<StreamConnPtr>> {
                     return []() -> Task<Result<StreamConnPtr>> { co_return fail(Error::make("no route")); }();
                   }});
  auto w = std::make_shared<RecordingWriter>();
  auto r = ConnectLumarinTunnel(deps_, w, std::make_shared<Client>(failing, newUdpListener(), nullptr), false);
  ASSERT_TRUE(r.tunnel);
  tunnels_.push_back(r.tunnel);
  // The handshake completes, then the failed dial resets the connection.
  st::TcpSegment seg{app_, {"198.18.0.9", 80}, 100, 0, st::kSyn, 65535, 1460};
  ASSERT_TRUE(r.tunnel->Write(st::buildTcp(seg)));
  auto synack = w->next();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, st::kSyn | st::kAck);
  seg = {app_, {"198.18.0.9", 80}, 101, synack->seq + 1, st::kAck, 65535};
  ASSERT_TRUE(r.tunnel->Write(st::buildTcp(seg)));
  auto rst = w->next();
  ASSERT_TRUE(rst);
  bool reset = rst->flags & st::kRst;
  EXPECT_TRUE(reset);
  EXPECT_TRUE(r.tunnel->IsConnected());
}

// What the test's dialer saw of the dials it was asked for.
struct DialLog {
  std::string echo;  // where "198.18.0.10:80" is really dialed
  std::promise<void> hangStarted;
  std::promise<Error> hangEnded;  // the error the hanging dial ended with
  std::promise<void> relayDialed;
};

// "198.18.0.9:80" never connects by itself; "198.18.0.10:80" reaches the
// echo server.
Task<Result<StreamConnPtr>> scriptedDial(std::shared_ptr<DialLog> log, Context ctx, std::string address) {
  if (address == "198.18.0.9:80") {
    log->hangStarted.set_value();
    co_await waitDone(ctx);
    log->hangEnded.set_value(ctx.err());
    co_return fail(ctx.err());
  }
  auto c = co_await dialTcp(ctx, log->echo);
  log->relayDialed.set_value();
  co_return c;
}

// Completes the app's side of a TCP handshake toward dst.
void handshake(const std::shared_ptr<LumarinTunnel>& t, RecordingWriter& w, const HostPort& app, const HostPort& dst) {
  st::TcpSegment seg{app, dst, 100, 0, st::kSyn, 65535, 1460};
  ASSERT_TRUE(t->Write(st::buildTcp(seg)));
  auto synack = w.next();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, st::kSyn | st::kAck);
  seg = {app, dst, 101, synack->seq + 1, st::kAck, 65535};
  ASSERT_TRUE(t->Write(st::buildTcp(seg)));
}

// A tunnel stopped with a dial, a relay, a relayed UDP flow and a DNS
// fallback flow in flight: Disconnect returns with no task of the tunnel
// left and no timer pending, and nothing of it runs afterwards (under the
// sanitizers, a late callback into freed state would fail the run).
TEST_F(TunnelTest, DisconnectEndsEveryTaskAndTimerItStarted) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  lumarin::testing::TcpEcho echo;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto dials = std::make_shared<DialLog>();
  dials->echo = echo.address();
  auto dialer = std::make_shared<const StreamDialer>(StreamDialer{{}, [dials](Context ctx, std::string address) {
                                                                    return scriptedDial(dials, std::move(ctx),
                                                                                        std::move(address));
                                                                  }});
  auto w = std::make_shared<RecordingWriter>();
  auto r = ConnectLumarinTunnel(deps_, w, std::make_shared<Client>(dialer, newUdpListener(), nullptr), true);
  ASSERT_TRUE(r.tunnel);
  tunnels_.push_back(r.tunnel);
  auto t = std::dynamic_pointer_cast<LumarinTunnel>(r.tunnel);

  // A dial that only the stop can end, and a relay to the echo server.
  handshake(t, *w, app_, {"198.18.0.9", 80});
  ASSERT_EQ(dials->hangStarted.get_future().wait_for(10s), std::future_status::ready);
  handshake(t, *w, {"10.0.0.2", 40001}, {"198.18.0.10", 80});
  ASSERT_EQ(dials->relayDialed.get_future().wait_for(10s), std::future_status::ready);

  // A relayed UDP flow whose server stays silent: its reader waits.
  HostPort server{"127.0.0.1", silent.local_endpoint().port()};
  ASSERT_TRUE(t->Write(st::buildUdp({"10.0.0.2", 40002}, server, st::bytes("hello"))));
  char buf[16];
  boost::asio::ip::udp::endpoint from;
  ASSERT_EQ(silent.receive_from(boost::asio::buffer(buf), from), 5u);

  // DNS on the fallback: an idle timer of 5 s.
  t->udpHandler->UseFallback.store(true);
  ASSERT_TRUE(t->Write(st::buildUdp({"10.0.0.2", 40003}, {"198.18.0.53", 53}, st::bytes(kQuery))));
  while (auto p = w->next())
    if (p->proto == 17) break;
  EXPECT_GT(t->tasks->size(), 0u);
  EXPECT_GT(clock->pendingTimers(), 0u);

  t->Disconnect();
  EXPECT_EQ(t->tasks->size(), 0u);
  EXPECT_EQ(clock->pendingTimers(), 0u);
  auto ended = dials->hangEnded.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get().sameAs(canceledError()));

  // Nothing of the tunnel runs afterwards, whatever time passes.
  size_t records = sink_->records().size();
  tunnels_.clear();
  t.reset();
  r.tunnel.reset();
  clock->advance(1h);
  drainLoop();
  drainLoop();
  EXPECT_EQ(sink_->records().size(), records);
}

// A relay's dial ends at its deadline even when the transport never gives
// up by itself, and the app's connection is reset.
TEST_F(TunnelTest, ARelayDialEndsAtItsDeadline) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  auto dials = std::make_shared<DialLog>();
  auto dialer = std::make_shared<const StreamDialer>(StreamDialer{{}, [dials](Context ctx, std::string address) {
                                                                    return scriptedDial(dials, std::move(ctx),
                                                                                        std::move(address));
                                                                  }});
  auto w = std::make_shared<RecordingWriter>();
  auto r = ConnectLumarinTunnel(deps_, w, std::make_shared<Client>(dialer, newUdpListener(), nullptr), false);
  ASSERT_TRUE(r.tunnel);
  tunnels_.push_back(r.tunnel);
  auto t = std::dynamic_pointer_cast<LumarinTunnel>(r.tunnel);
  handshake(t, *w, app_, {"198.18.0.9", 80});
  ASSERT_EQ(dials->hangStarted.get_future().wait_for(10s), std::future_status::ready);
  auto ended = dials->hangEnded.get_future();
  clock->advance(kRelayDialTimeout - 1s);
  drainLoop();
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get().sameAs(deadlineExceededError()));
  std::optional<st::Packet> rst;
  while ((rst = w->next()) && !(rst->flags & st::kRst)) {
  }
  ASSERT_TRUE(rst);
  EXPECT_TRUE(t->IsConnected());
}

TEST_F(TunnelTest, PreviousStackStillClosing) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  for (bool clearsAfterOneSecond : {false, true}) {
    SCOPED_TRACE(clearsAfterOneSecond ? "clears" : "stays set");
    engineState()->previousStackClosing.store(true);
    TimePoint start = clock->now();
    auto w = std::make_shared<RecordingWriter>();
    auto client = directClient();
    auto fut = std::async(std::launch::async, [&] { return ConnectLumarinTunnel(deps_, w, client, false); });
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clearsAfterOneSecond && clock->now() - start >= 1s) engineState()->previousStackClosing.store(false);
      clock->advance(kPreviousStackPoll);
    }
    auto r = fut.get();
    if (clearsAfterOneSecond) {
      ASSERT_TRUE(r.tunnel) << r.error->text();
      tunnels_.push_back(r.tunnel);
      continue;
    }
    EXPECT_GE(clock->now() - start, 15s);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "ERR_TRAFFIC_HANDLER_SETUP_FAILURE");
    EXPECT_EQ(r.error->message, "failed to connect Lumarin to the TUN device");
    ASSERT_TRUE(r.error->cause);
    EXPECT_EQ(r.error->cause->text(), "(ERR_INTERNAL_ERROR) previous tunnel is still shutting down; please try again");
    EXPECT_TRUE(logged(log::Level::Error,
                       "previous lwIP stack is still closing after 15s; refusing to build an overlapping stack"));
  }
}

class FailingSplit final : public SplitSession {
 public:
  StreamDialerPtr streamDialer(StreamDialerPtr d) override { return d; }
  std::shared_ptr<stack::UDPConnHandler> udpHandler(std::shared_ptr<stack::UDPConnHandler> t, PacketListenerPtr,
                                                    std::function<bool()>) override {
    return t;
  }
  void close() override {}
};

TEST_F(TunnelTest, FailedBuildRestoresThePreviousOutput) {
  auto first = std::make_shared<RecordingWriter>();
  ASSERT_TRUE(build(first));
  deps_.splitSessions = [](SplitDirectPaths, std::shared_ptr<TaskGroup>) -> Result<std::shared_ptr<SplitSession>> {
    return fail(Error::make("split session refused"));
  };
  auto second = std::make_shared<RecordingWriter>();
  auto r = ConnectLumarinTunnel(deps_, second, directClient(), false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(),
            "(ERR_TRAFFIC_HANDLER_SETUP_FAILURE) failed to connect Lumarin to the TUN device: (ERR_INTERNAL_ERROR) "
            "split session refused");
  EXPECT_TRUE(logged(log::Level::Warn,
                     "T2SGUARD newTunnel did not complete - restored the previous chain's output registration"));
  EXPECT_EQ(engineState()->currentWriter, first);
  auto packet = st::bytes("to the device");
  ASSERT_TRUE(stack::currentOutputFn()(packet));
  EXPECT_EQ(first->packets.size(), 1u);
  EXPECT_TRUE(second->packets.empty());
}

TEST_F(TunnelTest, DiscardLeakedTunnelKeepsOnlyTheCurrentWriter) {
  struct Case {
    const char* name;
    bool superseded, keepWriter, writerClosed;
  } cases[] = {
      {"current, keep", false, true, false},
      {"current, close", false, false, true},
      {"superseded, keep", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    auto w = std::make_shared<RecordingWriter>();
    auto t = build(w);
    ASSERT_TRUE(t);
    if (c.superseded) {
      ASSERT_TRUE(build(std::make_shared<RecordingWriter>()));
    }
    DiscardLeakedTunnel(t, c.keepWriter);
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(w->closeCount(), c.writerClosed ? 1 : 0);
    EXPECT_EQ(logged(log::Level::Warn,
                     "T2SGUARD discard kept its writer OPEN: it is the current global OutputFn under a published "
                     "device (late-registration stomp) - leaking the dup'd fd until process retirement rather than "
                     "closing the file that device's downstream writes through"),
              !c.writerClosed);
    EXPECT_TRUE(logged(log::Level::Info, "T2SGUARD scoped-discarded a superseded tunnel"));
    // The stack now belongs to the tunnel that replaced this one.
    EXPECT_TRUE(t->lwipStack->write(std::vector<uint8_t>{}));
    sink_->clear();
    DiscardLeakedTunnel(t, c.keepWriter);
    t->Disconnect();
    EXPECT_TRUE(sink_->records().empty());
    EXPECT_EQ(w->closeCount(), c.writerClosed ? 1 : 0);
  }
}

TEST_F(TunnelTest, DeferredUdpVerdict) {
  struct Case {
    const char* name;
    bool source;       // a verdict source exists
    Error verdict;     // delivered when there is a source
    bool fallback;     // UseFallback after the verdict
    const char* line;  // the log line
  } cases[] = {
      {"no verdict source", false, {}, false, nullptr},
      {"supported", true, {}, false, "deferred UDP verdict: supported - DNS back on the UDP path"},
      {"unsupported", true, Error::make("probe timed out"), true,
       "deferred UDP verdict: unsupported - new UDP flows use the DNS fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    clearRouteLogBufferForTests();
    std::function<void(Error)> apply;
    deps_.attachDeferredUDPVerdict = nullptr;
    if (c.source)
      deps_.attachDeferredUDPVerdict = [&](const PacketListenerPtr&, std::function<void(Error)> fn) {
        apply = std::move(fn);
        return true;
      };
    auto t = build(std::make_shared<RecordingWriter>(), true);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->udpHandler->UseFallback.load());
    EXPECT_EQ(t->udpHandler->dnsHeld(), c.source);
    if (c.source) {
      ASSERT_TRUE(apply);
      apply(c.verdict);
    }
    EXPECT_FALSE(t->udpHandler->dnsHeld());
    EXPECT_EQ(t->udpHandler->UseFallback.load(), c.fallback);
    if (c.line) {
      EXPECT_TRUE(logged(c.verdict ? log::Level::Warn : log::Level::Info, c.line));
    }
    bool udpLine = routeLogBuffer().find(
                       "[udp] the connect-time UDP probe finished after CONNECTED and FAILED (probe timed out) — new "
                       "UDP flows now use the DNS-over-TCP fallback (QUIC/HTTP3, calls and games off until the next "
                       "connect or network change)\n") != std::string::npos;
    EXPECT_EQ(udpLine, static_cast<bool>(c.verdict));
  }
}

TEST_F(TunnelTest, IPv6IsRefusedBeforeTheStack) {
  auto w = std::make_shared<RecordingWriter>();
  auto t = build(w);
  ASSERT_TRUE(t);
  st::TcpSegment syn;
  syn.src = {"fd00:200::2", 40000};
  syn.dst = {"2001:db8::1", 443};
  syn.flags = st::kSyn;
  syn.seq = 41;
  auto packet = st::buildTcp(syn);
  auto r = t->Write(packet);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, packet.size());
  auto rst = w->next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, st::kRst | st::kAck);
  EXPECT_EQ(rst->ack, 42u);
  EXPECT_TRUE(
      logged(log::Level::Info, "[ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel)"));
  EXPECT_NE(routeLogBuffer().find("] [ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the "
                                  "tunnel): tcp rst, 1 refused in this tunnel process\n"),
            std::string::npos);

  // Within the minute: counted, not logged again.
  sink_->clear();
  {
    std::lock_guard lk(w->mu);
    w->failWrites = true;
  }
  ASSERT_TRUE(t->Write(packet));
  EXPECT_TRUE(sink_->records().empty());
  EXPECT_EQ(engineState()->ipv6Refused.load(), 2u);
  // The note says when the answer could not be written; a tunnel built with
  // a recorder of the core's state log hands it there.
  std::string notes;
  deps_.recordIPv6Refusal = [&](const std::string& note, uint64_t) { notes += note; };
  auto failing = std::make_shared<RecordingWriter>();
  failing->failWrites = true;
  auto t2 = build(failing);
  ASSERT_TRUE(t2);
  engineState()->ipv6LastLogged.store(0);
  ASSERT_TRUE(t2->Write(packet));
  EXPECT_EQ(notes, "tcp rst (not written: device gone)");
}

class ReprobeListener final : public UDPReprobeListener {
 public:
  void OnUDPReprobed(bool ok) override { results.set_value(ok); }
  std::promise<bool> results;
};

// The check of UpdateUDPSupport: the DNS probe, or a fault when the test
// says so (a check must be a plain function).
std::atomic<bool> gCheckExplodes{false};
Task<Error> explodingCheck(PacketListenerPtr listener, HostPort resolver) {
  if (gCheckExplodes) throw std::runtime_error("probe exploded");
  co_return co_await dnsProbeUDPCheck(std::move(listener), std::move(resolver));
}

TEST_F(TunnelTest, UpdateUdpSupportAndRouteVerdicts) {
  lumarin::testing::UdpEcho resolver;  // answers the probe from its own address
  HostPort resolverAddress = resolver.address();
  deps_.udpCheckResolver = [resolverAddress] { return resolverAddress; };
  int resets = 0;
  deps_.resetDeferredUDPVerdict = [&] { ++resets; };
  UDPRouteSink sink;
  deps_.registerUDPRouteSink = [&](UDPRouteSink s) { sink = std::move(s); };
  gCheckExplodes = false;
  deps_.udpCheck = explodingCheck;
  auto t = build(std::make_shared<RecordingWriter>(), false);
  ASSERT_TRUE(t && sink);
  EXPECT_TRUE(t->udpHandler->UseFallback.load());

  EXPECT_TRUE(t->UpdateUDPSupport());
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(t->udpHandler->UseFallback.load());

  // The core's route stops carrying UDP, then may carry it again: the
  // re-probe runs and its result reaches the host's listener.
  auto listener = std::make_shared<ReprobeListener>();
  SetUDPReprobeListener(t, listener);
  blockOn([](UDPRouteSink s) -> Task<void> {
    s("the installed route is hysteria2 without UDP");
    co_return;
  }(sink));
  EXPECT_TRUE(t->udpHandler->UseFallback.load());
  blockOn([](UDPRouteSink s) -> Task<void> {
    s("");
    co_return;
  }(sink));
  auto result = listener->results.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(t->udpHandler->UseFallback.load());

  // A fault in the check reports UDP unsupported.
  gCheckExplodes = true;
  EXPECT_FALSE(t->UpdateUDPSupport());
  EXPECT_TRUE(t->udpHandler->UseFallback.load());
  EXPECT_TRUE(logged(log::Level::Error, "recovered panic in UpdateUDPSupport; reporting UDP unsupported"));
}

TEST_F(TunnelTest, UdpCheckAgainstASilentResolverFails) {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  HostPort silent{"127.0.0.1", lumarin::testing::freeUdpPort()};
  deps_.udpCheckResolver = [silent] { return silent; };
  auto t = build(std::make_shared<RecordingWriter>(), true);
  ASSERT_TRUE(t);
  auto fut = std::async(std::launch::async, [&] { return t->UpdateUDPSupport(); });
  while (fut.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) clock->advance(500ms);
  EXPECT_FALSE(fut.get());
  EXPECT_TRUE(t->udpHandler->UseFallback.load());
  EXPECT_FALSE(t->udpHandler->dnsHeld());
}

}  // namespace
}  // namespace lumarin::tun2socks
