// The bypass list reader, the packet classifier, and the split dialers and
// flows against local echo servers, alone and inside a running tunnel.
#include "lumarin/split/split_tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/async.h"
#include "base/direct.h"
#include "base/log.h"
#include "base/route_log.h"
#include "lumarin/methods.h"
#include "lumarin/split/split_udp.h"
#include "lumarin/tun2socks/tunnel_engine.h"
#include "stack/stack_packets.h"
#include "support/servers.h"

namespace lumarin::split {
namespace {

namespace t = lumarin::testing;
namespace st = stack::testing;

// ---- Helpers -------------------------------------------------------------------

// A UDP echo on any loopback address (the shared one listens on 127.0.0.1
// only), served by a thread of its own.
class AddrUdpEcho {
 public:
  explicit AddrUdpEcho(const std::string& ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = {ip, ntohs(a.sin_port)};
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~AddrUdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  HostPort address() const { return addr_; }

 private:
  int fd_ = -1;
  HostPort addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A dialer standing for the tunnel: records what it was asked and fails.
struct TunnelDialer {
  std::mutex mu;
  std::vector<std::string> asked;
  StreamDialerPtr dialer(const std::shared_ptr<TunnelDialer>& self) {
    return std::make_shared<const StreamDialer>(
        StreamDialer{{ConnType::Tunneled, "server:1"}, [self](Context, std::string address) {
                       return [](std::shared_ptr<TunnelDialer> s, std::string a) -> Task<Result<StreamConnPtr>> {
                         std::lock_guard lk(s->mu);
                         s->asked.push_back(a);
                         co_return fail(Error::make("through the tunnel"));
                       }(self, std::move(address));
                     }});
  }
};

// Direct UDP sockets standing for the tunnel's packet listener, counted.
PacketListenerPtr countingListener(std::shared_ptr<std::atomic<int>> opens, PacketListenerPtr inner) {
  return std::make_shared<const PacketListener>(PacketListener{inner->info, [opens, inner](Context ctx) {
                                                                 opens->fetch_add(1);
                                                                 return inner->listenPacket(std::move(ctx));
                                                               }});
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Task<Result<std::string>> writeRead(StreamConn* c, std::string s) {
  auto w = co_await c->write(bytesOf(s));
  if (!w) co_return fail(w.error());
  std::vector<uint8_t> buf(64);
  auto r = co_await c->read(buf);
  if (!r) co_return fail(r.error());
  co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
}

Task<Result<std::pair<std::string, HostPort>>> sendReceive(PacketConn* c, std::string s, HostPort dst) {
  auto w = co_await c->writeTo(bytesOf(s), dst);
  if (!w) co_return fail(w.error());
  std::vector<uint8_t> buf(64);
  auto r = co_await c->readFrom(buf);
  if (!r) co_return fail(r.error());
  co_return std::make_pair(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first)), r->second);
}

std::string text(const Error& e) { return e ? e.text() : "<nil>"; }

class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSplitTunnelForTests();
    addSplitTunnelTo(deps_);
    registerSplitMethods();
  }
  void TearDown() override {
    tasks_->join();
    resetSplitTunnelForTests();
    drainLoop();
  }
  std::shared_ptr<AppleSplitSession> newSession() {
    auto s = newAppleSplitSession(tun2socks::newSplitDirectPaths(), tasks_);
    return std::dynamic_pointer_cast<AppleSplitSession>(*s);
  }
  tun2socks::TunnelDeps deps_;
  // The tasks of the sessions a test makes directly (a tunnel has its own).
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>("split sessions under test");
  static size_t countLines(const std::string& needle) {
    std::string log = routeLogBuffer();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
};

// ---- The list -----------------------------------------------------------------

TEST_F(SplitTest, BypassLists) {
  struct Case {
    std::string list;
    size_t count;
    std::vector<std::string> match, miss;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8, 192.168.1.5;2001:db8::1",
       3,
       {"10.1.2.3", "192.168.1.5", "::ffff:10.9.9.9"},
       {"192.168.1.6", "11.0.0.1", "2001:db8::1"}},
      {"1.1.1.1\t2.2.2.2\r\n3.3.3.3\n", 3, {"1.1.1.1", "2.2.2.2", "3.3.3.3"}, {"4.4.4.4"}},
      {"::ffff:10.9.8.7", 1, {"10.9.8.7", "::ffff:10.9.8.7"}, {"10.9.8.6"}},
      {"::ffff:10.0.0.0/104", 1, {"10.2.3.4"}, {"11.0.0.0"}},
      {"::ffff:0.0.0.0/90, 2001:db8::/32, fe80::/10", 3, {}, {"10.0.0.1", "2001:db8::5"}},
      {"10.1.2.3/8 , 172.16.0.1/32", 2, {"10.200.0.1", "172.16.0.1"}, {"172.16.0.2"}},
      {"0.0.0.0/0", 1, {"8.8.8.8", "255.255.255.255"}, {"::1"}},
      {"192.168.0.0/24,192.168.0.0/16", 2, {"192.168.77.1"}, {"192.169.0.1"}},
      {"garbage, 1.2.3, 300.1.1.1, 010.0.0.1, 10.0.0.0/33, 10.0.0.0/-1, 10.0.0.0/08, /8, 10.0.0.1/, 10.0.0.1/x, "
       "2001:db8::/129, ::ffff:1.2.3.4/97x, 1.2.3.4:80, [::1], 1.2.3.4%eth0",
       0,
       {},
       {"1.2.3.4", "10.0.0.1"}},
      {"", 0, {}, {"10.0.0.1"}},
      {" ,;;\t\r\n", 0, {}, {}},
      {"  10.0.0.1\v", 1, {"10.0.0.1"}, {}},
  };
  for (const auto& c : cases) {
    BypassSet set = parseBypassList(c.list);
    EXPECT_EQ(set.count, c.count) << c.list;
    for (const auto& a : c.match) EXPECT_TRUE(parseIPv4(a) && set.matches(*parseIPv4(a))) << c.list << " " << a;
    for (const auto& a : c.miss) EXPECT_FALSE(parseIPv4(a) && set.matches(*parseIPv4(a))) << c.list << " " << a;
    SetSplitTunnelBypass(c.list);
    EXPECT_EQ(currentBypassSet() ? currentBypassSet()->count : 0, c.count) << c.list;
    for (const auto& a : c.match) EXPECT_TRUE(bypassMatches(a)) << c.list << " " << a;
    for (const auto& a : c.miss) EXPECT_FALSE(AppleSplitBypassUDP(a)) << c.list << " " << a;
  }
}

TEST_F(SplitTest, HugeAndHostileLists) {
  std::string huge;
  for (uint32_t i = 0; i < 200000; ++i)
    huge += format("10.%d.%d.%d%s", (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 3 == 0 ? "/31 " : ",");
  BypassSet set = parseBypassList(huge);
  EXPECT_EQ(set.count, 200000u);
  for (const char* a : {"10.0.0.0", "10.0.0.1", "10.3.13.62", "10.3.13.63"}) EXPECT_TRUE(set.matches(*parseIPv4(a)));
  for (const char* a : {"10.3.13.64", "10.4.0.0", "11.0.0.1"}) EXPECT_FALSE(set.matches(*parseIPv4(a)));

  // One item of a megabyte, binary noise, and separators alone are refused
  // item by item without harm.
  EXPECT_EQ(parseBypassList(std::string(1 << 20, '1')).count, 0u);
  std::string noise;
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>((i * 7919) & 0xff);
  EXPECT_EQ(parseBypassList(noise + ",10.0.0.1").count, 1u);
  EXPECT_EQ(parseBypassList(std::string(1 << 16, ',')).count, 0u);
}

TEST_F(SplitTest, TheMethodReplacesTheWholeSet) {
  EXPECT_FALSE(InvokeMethod("SetSplitTunnelBypass", "10.0.0.0/8,192.168.1.5").error);
  BypassSetPtr first = currentBypassSet();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 2u);
  auto r = InvokeMethod("SetSplitTunnelBypass", "192.168.1.5");
  EXPECT_EQ(r.value, "");
  EXPECT_FALSE(r.error);
  BypassSetPtr second = currentBypassSet();
  ASSERT_TRUE(second);
  EXPECT_NE(first->id, second->id);
  EXPECT_FALSE(bypassMatches("10.1.2.3"));
  InvokeMethod("SetSplitTunnelBypass", "nothing here");
  EXPECT_FALSE(currentBypassSet());
}

// ---- Packets ------------------------------------------------------------------

TEST_F(SplitTest, PacketClassifier) {
  const HostPort app{"192.168.50.2", 40000};
  auto out = st::buildUdp(app, {"10.1.2.3", 53}, st::bytes("query"));
  auto in = st::buildUdp({"10.1.2.3", 53}, app, st::bytes("answer!"));
  auto other = st::buildUdp(app, {"8.8.8.8", 53}, st::bytes("query"));
  struct Step {
    std::string list;  // set before the step
    std::vector<uint8_t> packet;
    bool toDevice, direct;
  };
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  const std::vector<Step> steps = {
      {"", out, false, false},
      {"10.0.0.0/8", out, false, true},
      {"10.0.0.0/8", out, false, true},  // from the verdict cache
      {"10.0.0.0/8", in, true, true},
      {"10.0.0.0/8", in, false, false},  // towards the network, the destination counts
      {"10.0.0.0/8", other, false, false},
      {"10.0.0.0/8", std::vector<uint8_t>(out.begin(), out.begin() + 19), false, false},
      {"10.0.0.0/8", v6, false, false},
      {"8.8.8.8", out, false, false},  // a new set: the cached verdict no longer holds
      {"8.8.8.8", other, false, true},
  };
  uint64_t up = 0, down = 0;
  std::string current = "-";
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.list != current) SetSplitTunnelBypass(current = s.list);
    auto fn = deps_.classifyDirectPacket;
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn(s.packet, s.toDevice), s.direct) << "step " << i;
    if (s.direct) (s.toDevice ? down : up) += s.packet.size();
  }
  EXPECT_EQ(splitCounters().bypassBytesUp, up);
  EXPECT_EQ(splitCounters().bypassBytesDown, down);
}

// ---- TCP ------------------------------------------------------------------------

TEST_F(SplitTest, StreamDialerBypassRevocationAndStop) {
  t::TcpEcho echo;
  auto tunnel = std::make_shared<TunnelDialer>();
  auto session = newSession();
  StreamDialerPtr dialer = session->streamDialer(tunnel->dialer(tunnel));
  EXPECT_EQ(dialer->info.connType, ConnType::Tunneled);
  SetSplitTunnelBypass("127.0.0.0/8");

  auto direct = blockOn(dialer->dial({}, echo.address()));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(*blockOn(writeRead(direct->get(), "hello")), "hello");
  EXPECT_EQ(countLines("[split] in-core bypass carries traffic (first: TCP; set of 1 entries; direct TCP 1, direct "
                       "UDP flows 0 so far; kill switch unaffected)\n"),
            1u);
  for (const char* tunneled : {"198.51.100.1:80", "localhost:80", "[::1]:80", "not an address"}) {
    auto r = blockOn(dialer->dial({}, tunneled));
    EXPECT_EQ(text(r ? Error{} : r.error()), "through the tunnel") << tunneled;
  }
  EXPECT_EQ(tunnel->asked, (std::vector<std::string>{"198.51.100.1:80", "localhost:80", "[::1]:80", "not an address"}));

  // A new set that still holds the destination keeps the connection.
  SetSplitTunnelBypass("10.0.0.1, 127.0.0.1");
  EXPECT_EQ(*blockOn(writeRead(direct->get(), "still")), "still");
  // One that drops it revokes the connection at its next read or write.
  SetSplitTunnelBypass("10.0.0.1");
  for (int i = 0; i < 2; ++i) {
    auto r = blockOn(writeRead(direct->get(), "more"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "split tunnel: destination no longer bypasses the VPN");
  }
  EXPECT_EQ(splitCounters().revoked, 1u);
  direct->reset();
  EXPECT_EQ(session->liveCount(), 0u);

  // The tunnel's stop closes what is open, once.
  SetSplitTunnelBypass("127.0.0.1");
  auto a = blockOn(dialer->dial({}, echo.address()));
  auto b = blockOn(dialer->dial({}, echo.address()));
  ASSERT_TRUE(a && b);
  session->close();
  session->close();
  EXPECT_EQ(countLines("[split] tunnel stop: closed 2 direct connection(s)/flow(s) (bypass bytes up 0 / down 0 so far, "
                       "not in the session total)\n"),
            1u);
  EXPECT_EQ(countLines("[split] tunnel stop"), 1u);
  EXPECT_EQ(splitCounters().closedAtStop, 2u);
  EXPECT_FALSE(blockOn(writeRead(a->get(), "x")));
  auto late = blockOn(dialer->dial({}, echo.address()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "split tunnel: the tunnel has stopped");
  EXPECT_EQ(splitCounters().directTCP, 3u);
}

// ---- UDP --------------------------------------------------------------------------

TEST_F(SplitTest, SplitFlowCarriesBothPaths) {
  t::UdpEcho bypassed;                // 127.0.0.1
  AddrUdpEcho tunneled("127.0.0.2");  // reached through the "tunnel" socket
  SetSplitTunnelBypass("127.0.0.1");
  auto session = newSession();
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto usable = std::make_shared<std::atomic<bool>>(true);
  auto listener =
      newSplitUDPListener(session, countingListener(opens, newUdpListener()), [usable] { return usable->load(); });

  auto flow = blockOn(listener->listenPacket({}));
  ASSERT_TRUE(flow) << flow.error().text();
  auto got = blockOn(sendReceive(flow->get(), "direct", bypassed.address()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::make_pair(std::string("direct"), bypassed.address()));
  EXPECT_EQ(opens->load(), 0);
  EXPECT_EQ(countLines("[split] in-core bypass carries traffic (first: UDP; set of 1 entries; direct TCP 0, direct "
                       "UDP flows 1 so far; kill switch unaffected)\n"),
            1u);

  // Another destination of the same flow waits for the tunnel leg, then
  // its replies come back on the same flow.
  got = blockOn(sendReceive(flow->get(), "tunneled", tunneled.address()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::make_pair(std::string("tunneled"), tunneled.address()));
  got = blockOn(sendReceive(flow->get(), "again", tunneled.address()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "again");
  EXPECT_EQ(opens->load(), 1);
  EXPECT_EQ(splitCounters().tunnelLegFlushed, 1u);

  // While UDP is on the DNS fallback, tunneled datagrams of a bypassed flow
  // are dropped (and still reported as sent).
  usable->store(false);
  auto flow2 = blockOn(listener->listenPacket({}));
  ASSERT_TRUE(flow2);
  auto sent = blockOn((*flow2)->writeTo(bytesOf("dropped"), tunneled.address()));
  EXPECT_EQ(sent.value_or(0), 7u);
  EXPECT_EQ(splitCounters().tunnelLegDropped, 1u);
  EXPECT_EQ(opens->load(), 1);
  (*flow2)->setReadDeadline(Runtime::get().clock().now() + 50ms);
  std::vector<uint8_t> buf(16);
  auto timedOut = blockOn((*flow2)->readFrom(buf));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(is(timedOut.error(), timeoutError())) << timedOut.error().text();

  session->close();
  EXPECT_EQ(countLines("[split] tunnel stop: closed 2 direct connection(s)/flow(s)"), 1u);
  auto closed = blockOn((*flow)->readFrom(buf));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), closedConnError()));
  auto late = blockOn(listener->listenPacket({}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "split tunnel: the tunnel has stopped");
}

TEST_F(SplitTest, TunnelLegThatCannotOpen) {
  AddrUdpEcho tunneled("127.0.0.2");
  SetSplitTunnelBypass("127.0.0.1");
  auto session = newSession();
  auto refusing = std::make_shared<const PacketListener>(PacketListener{{}, [](Context) {
                                                                          return []() -> Task<Result<PacketConnPtr>> {
                                                                            co_return fail(Error::make("no UDP here"));
                                                                          }();
                                                                        }});
  auto listener = newSplitUDPListener(session, refusing, [] { return true; });
  auto flow = blockOn(listener->listenPacket({}));
  ASSERT_TRUE(flow);
  // The first datagram waits for the opening, which fails: it is dropped,
  // and so is every later tunneled datagram of this flow.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(blockOn((*flow)->writeTo(bytesOf("x"), tunneled.address())));
  drainLoop();
  EXPECT_TRUE(blockOn((*flow)->writeTo(bytesOf("x"), tunneled.address())));
  EXPECT_EQ(splitCounters().tunnelLegDropped, 4u);
  EXPECT_EQ(splitCounters().tunnelLegFlushed, 0u);
}

// ---- Inside a tunnel ----------------------------------------------------------------

class Writer final : public tun2socks::TunWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    packets.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return p.size();
  }
  Error Close() override { return {}; }
  std::optional<st::Packet> next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return !packets.empty(); })) return std::nullopt;
    auto p = packets.front();
    packets.pop_front();
    return st::parsePacket(p);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> packets;
};

TEST_F(SplitTest, BypassedUDPInsideATunnel) {
  t::UdpEcho echo;
  SetSplitTunnelBypass("127.0.0.1");
  auto tunnelOpens = std::make_shared<std::atomic<int>>(0);
  auto client = std::make_shared<Client>(TunnelDialer().dialer(std::make_shared<TunnelDialer>()),
                                         countingListener(tunnelOpens, newUdpListener()), nullptr);
  auto w = std::make_shared<Writer>();
  auto r = tun2socks::ConnectLumarinTunnel(deps_, w, client, false);
  ASSERT_FALSE(r.error) << r.error->text();
  auto tunnel = std::dynamic_pointer_cast<tun2socks::LumarinTunnel>(r.tunnel);
  const HostPort app{"10.200.0.2", 40000};

  auto ping = st::buildUdp(app, echo.address(), st::bytes("ping"));
  ASSERT_TRUE(tunnel->Write(ping));
  auto reply = w->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, echo.address());
  EXPECT_EQ(reply->dst, app);
  EXPECT_EQ(st::text(reply->payload), "ping");
  // A flow to a tunneled destination goes to the toggle (UDP is off: the
  // DNS fallback answers port 53 itself).
  auto query = st::buildUdp({"10.200.0.2", 40001}, {"198.18.0.53", 53}, st::bytes(std::string(12, '\0')));
  ASSERT_TRUE(tunnel->Write(query));
  auto answer = w->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload[2], 0x80 | 0x02);
  EXPECT_EQ(tunnelOpens->load(), 0);

  SplitCounters c = splitCounters();
  EXPECT_EQ(c.directUDP, 1u);
  EXPECT_EQ(c.bypassBytesUp, ping.size());
  EXPECT_EQ(c.bypassBytesDown, 28u + 4u);
  // Bypassed bytes stay out of the session's traffic (counted once the
  // writer has taken the packet).
  auto& traffic = tun2socks::engineState()->traffic;
  for (int i = 0; i < 100 && traffic.total() < query.size() * 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(traffic.up(), query.size());
  EXPECT_EQ(traffic.down(), query.size());

  tunnel->Disconnect();
  EXPECT_EQ(countLines("[split] tunnel stop: closed 1 direct connection(s)/flow(s) (bypass bytes up 32 / down 32 so "
                       "far, not in the session total)\n"),
            1u);
  stack::registerOutputFn(nullptr);
  stack::registerTCPConnHandler(nullptr);
  stack::registerUDPConnHandler(nullptr);
}

}  // namespace
}  // namespace lumarin::split
