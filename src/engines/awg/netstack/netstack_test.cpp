// The client stack against hand-built packets: what it accepts, what it
// answers, a connection driven segment by segment, and two stacks that
// share an address without touching each other.
#include "engines/awg/netstack/netstack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>

#include "base/async.h"
#include "engines/awg/netstack/tcp_conn.h"
#include "stack/stack_packets.h"

namespace lumarin::awg::netstack {
namespace {

namespace pk = lumarin::stack::testing;
using pk::kAck;
using pk::kFin;
using pk::kPsh;
using pk::kRst;
using pk::kSyn;

constexpr auto kWait = std::chrono::seconds(10);

// Starts op on the loop; the future fails the test if it hangs.
template <class T>
std::future<T> start(Task<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  asio::co_spawn(Runtime::get().executor(), std::move(op), [p](std::exception_ptr ex, T v) {
    if (ex)
      p->set_exception(ex);
    else
      p->set_value(std::move(v));
  });
  return fut;
}

template <class T>
T await(Task<T> op) {
  auto fut = start(std::move(op));
  if (fut.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("operation did not complete");
  return fut.get();
}

// Packets a stack emitted, in order.
class Wire {
 public:
  void push(std::span<const uint8_t> bytes) {
    auto p = pk::parsePacket(bytes);
    std::lock_guard lk(mu_);
    raw_.emplace_back(bytes.begin(), bytes.end());
    if (p) q_.push_back(std::move(*p));
    cv_.notify_all();
  }
  std::optional<pk::Packet> next(const std::function<bool(const pk::Packet&)>& match,
                                 std::chrono::milliseconds wait = kWait) {
    std::unique_lock lk(mu_);
    std::optional<pk::Packet> out;
    cv_.wait_for(lk, wait, [&] {
      for (auto it = q_.begin(); it != q_.end(); ++it)
        if (match(*it)) {
          out = std::move(*it);
          q_.erase(it);
          return true;
        }
      return false;
    });
    return out;
  }
  size_t rawCount() {
    std::lock_guard lk(mu_);
    return raw_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pk::Packet> q_;
  std::vector<std::vector<uint8_t>> raw_;
};

struct Harness {
  std::shared_ptr<Netstack> ns;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();

  explicit Harness(Options o = {.addresses = {"10.0.0.1", "fd00::1"}, .dnsServers = {"10.0.0.53"}, .mtu = 1400}) {
    auto r = Netstack::create(std::move(o));
    if (!r) throw std::runtime_error(r.error().text());
    ns = *r;
    ns->setOutput([w = wire](std::span<const uint8_t> p) { w->push(p); });
  }
  void in(const pk::TcpSegment& s) { ns->input(pk::buildTcp(s)); }
};

// A connection dialed by the stack and accepted by hand: the peer's side is
// tracked here, sequence numbers included.
struct Peer {
  Harness& h;
  HostPort local, remote;  // the stack's side, the peer's side
  uint32_t peerSeq = 1000, ourNext = 0;
  std::unique_ptr<StreamConn> conn;

  static Peer dial(Harness& h, HostPort remote, uint16_t wscale = 7) {
    Peer p{h, {}, remote};
    auto fut = start(h.ns->dialTCP({}, remote));
    auto syn = h.wire->next([&](const pk::Packet& q) { return q.flags == kSyn && q.dst == remote; });
    if (!syn) throw std::runtime_error("no SYN");
    p.local = syn->src;
    p.ourNext = syn->seq + 1;
    h.in({.src = remote,
          .dst = p.local,
          .seq = p.peerSeq,
          .ack = p.ourNext,
          .flags = kSyn | kAck,
          .window = 65535,
          .mss = 1360,
          .wscale = wscale});
    ++p.peerSeq;
    if (fut.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("dial did not complete");
    auto c = fut.get();
    if (!c) throw std::runtime_error(c.error().text());
    p.conn = std::move(*c);
    return p;
  }
  // The peer sends data (and optionally FIN).
  void send(std::string_view data, bool fin = false) {
    h.in({.src = remote,
          .dst = local,
          .seq = peerSeq,
          .ack = ourNext,
          .flags = static_cast<uint8_t>(kAck | kPsh | (fin ? kFin : 0)),
          .window = 65535,
          .payload = pk::bytes(data)});
    peerSeq += static_cast<uint32_t>(data.size()) + (fin ? 1 : 0);
  }
  // The peer acknowledges everything the stack sent.
  void ack(uint32_t upTo) {
    h.in({.src = remote, .dst = local, .seq = peerSeq, .ack = upTo, .flags = kAck, .window = 65535});
  }
  std::optional<pk::Packet> fromUs(const std::function<bool(const pk::Packet&)>& match) {
    return h.wire->next([&](const pk::Packet& q) { return q.src == local && q.dst == remote && match(q); });
  }
};

TEST(AwgNetstack, CreateRefusesBadOptions) {
  struct Case {
    Options opts;
    const char* text;
  } cases[] = {
      {{.addresses = {}}, "netstack: no local address"},
      {{.addresses = {"10.0.0.300"}}, "netstack: local address \"10.0.0.300\" is not an IP address"},
      {{.addresses = {"0.0.0.0"}}, "netstack: local address \"0.0.0.0\" is not a unicast address"},
      {{.addresses = {"ff02::1"}}, "netstack: local address \"ff02::1\" is not a unicast address"},
      {{.addresses = {"10.0.0.1"}, .dnsServers = {"dns.test"}},
       "netstack: DNS server \"dns.test\" is not an IP address"},
      {{.addresses = {"10.0.0.1"}, .mtu = 100}, "netstack: MTU 100 is out of range (576-65535)"},
      {{.addresses = {"10.0.0.1"}, .tcpBuffers = {.min = 8192, .def = 4096, .max = 4096}},
       "netstack: invalid TCP buffer bounds (min 8192, default 4096, max 4096; at most 4194304)"},
      {{.addresses = {"10.0.0.1"}, .tcpBuffers = {.min = 4096, .def = 4096, .max = 8u << 20}},
       "netstack: invalid TCP buffer bounds (min 4096, default 4096, max 8388608; at most 4194304)"},
  };
  for (auto& c : cases) {
    auto r = Netstack::create(c.opts);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(AwgNetstack, TakesOnlyPacketsForItsOwnAddresses) {
  Harness h;
  const HostPort app{"10.9.9.9", 5555};
  // A SYN to an address that is not ours: the tunnel's stack would accept
  // it; this one drops it without a word.
  h.in({.src = app, .dst = {"10.0.0.2", 80}, .seq = 7, .flags = kSyn});
  h.in({.src = app, .dst = {"255.255.255.255", 80}, .seq = 7, .flags = kSyn});
  h.in({.src = {"fd00::9", 5555}, .dst = {"fd00::2", 80}, .seq = 7, .flags = kSyn});
  // Ours, but nobody listens here: a reset, as from any host.
  h.in({.src = app, .dst = {"10.0.0.1", 80}, .seq = 7, .flags = kSyn});
  auto rst = h.wire->next([](const pk::Packet& p) { return (p.flags & kRst) != 0; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->src, (HostPort{"10.0.0.1", 80}));
  EXPECT_EQ(rst->dst, app);
  EXPECT_EQ(rst->ack, 8u);
  h.in({.src = {"fd00::9", 5555}, .dst = {"fd00::1", 80}, .seq = 7, .flags = kSyn});
  auto rst6 = h.wire->next([](const pk::Packet& p) { return (p.flags & kRst) != 0; });
  ASSERT_TRUE(rst6);
  EXPECT_EQ(rst6->src, (HostPort{"fd00::1", 80}));

  // Neighbour discovery (a router advertisement) and unreadable bytes.
  std::vector<uint8_t> ra(48, 0);
  ra[0] = 0x60;
  ra[5] = 8;
  ra[6] = 58;
  ra[7] = 255;
  in6_addr src, dst;
  inet_pton(AF_INET6, "fe80::1", &src);
  inet_pton(AF_INET6, "fd00::1", &dst);
  std::memcpy(&ra[8], &src, 16);
  std::memcpy(&ra[24], &dst, 16);
  ra[40] = 134;
  h.ns->input(ra);
  h.ns->input(std::vector<uint8_t>{0x45, 0, 0});
  h.ns->input(std::vector<uint8_t>{0x75, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});

  Counters c = h.ns->counters();
  EXPECT_EQ(c.notOurs, 3u);
  EXPECT_EQ(c.filtered, 1u);
  EXPECT_EQ(c.malformed, 2u);
  EXPECT_EQ(c.packetsIn, 2u);
  EXPECT_EQ(h.wire->rawCount(), 2u) << "only the two resets left the stack";
}

TEST(AwgNetstack, ConnectionDrivenByHand) {
  Harness h;
  auto p = Peer::dial(h, {"10.0.0.2", 80});
  auto* tcp = dynamic_cast<TCPConn*>(p.conn.get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(p.conn->localAddr(), p.local);
  EXPECT_EQ(p.conn->localAddr().host, "10.0.0.1");
  EXPECT_EQ(p.conn->remoteAddr(), (HostPort{"10.0.0.2", 80}));
  SendState s0 = h.ns->sendState(p.local, p.remote);
  EXPECT_TRUE(s0.found);
  EXPECT_FALSE(s0.ourSideFinished);
  EXPECT_FALSE(s0.peerClosed);

  // Our data, acknowledged by the peer: the progress counter moves and a
  // watcher hears of it.
  std::atomic<int> notified{0};
  auto watch = h.ns->notifySendProgress(p.local, p.remote, [&] { notified++; });
  ASSERT_TRUE(watch);
  auto w = await(p.conn->write(pk::bytes("hello peer")));
  ASSERT_TRUE(w) << w.error().text();
  auto data = p.fromUs([](const pk::Packet& q) { return !q.payload.empty(); });
  ASSERT_TRUE(data);
  EXPECT_EQ(pk::text(data->payload), "hello peer");
  EXPECT_EQ(h.ns->sendState(p.local, p.remote).ackProgress, 0u);
  p.ourNext += 10;
  p.ack(p.ourNext);
  EXPECT_EQ(h.ns->sendState(p.local, p.remote).ackProgress, 10u);
  drainLoop();
  EXPECT_GE(notified.load(), 1);

  // The peer's data and FIN: read, then EOF; the state says the peer closed.
  p.send("hi there", true);
  std::vector<uint8_t> buf(64);
  auto r = await(p.conn->read(buf));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*r)), "hi there");
  auto eof = await(p.conn->read(buf));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(is(eof.error(), eofError()));
  EXPECT_TRUE(h.ns->sendState(p.local, p.remote).peerClosed);
  auto ackOfFin = p.fromUs([&](const pk::Packet& q) { return q.ack == p.peerSeq; });
  ASSERT_TRUE(ackOfFin) << "the peer's data and FIN are acknowledged";

  // Our FIN; once the peer acknowledges it our side is finished.
  ASSERT_FALSE(await(p.conn->closeWrite()));
  auto fin = p.fromUs([](const pk::Packet& q) { return (q.flags & kFin) != 0; });
  ASSERT_TRUE(fin);
  EXPECT_FALSE(h.ns->sendState(p.local, p.remote).ourSideFinished);
  p.ack(fin->seq + 1);
  SendState done = h.ns->sendState(p.local, p.remote);
  EXPECT_TRUE(done.found);
  EXPECT_TRUE(done.ourSideFinished);
  EXPECT_TRUE(done.peerClosed);
  auto late = await(p.conn->write(pk::bytes("x")));
  ASSERT_FALSE(late);
  EXPECT_TRUE(isErrno(late.error(), EPIPE)) << late.error().text();
  EXPECT_FALSE(h.ns->sendState(p.local, {"10.0.0.2", 81}).found);
}

// A peer without selective acknowledgements loses three segments of one
// window: each lost segment comes again as soon as the acknowledgement that
// reveals it arrives. Nothing waits for a retransmission timeout: the wire is
// read only for what the stack sent at once in answer to each packet, and the
// whole write is nothing more than the window, so no later data could bring
// the duplicate acknowledgements of a second fast retransmit either.
TEST(AwgNetstack, SeveralLossesInOneWindowComeAgainAtOnce) {
  constexpr size_t kSegments = 40, kMss = 1360;
  const std::string data(kSegments * kMss, 'd');
  // The write runs on the loop while the test plays the peer: its bytes must
  // outlive it, and the harness that ends it.
  const std::vector<uint8_t> payload = pk::bytes(data);
  Harness h;
  auto p = Peer::dial(h, {"10.0.0.2", 80});
  auto w = start(p.conn->write(payload));
  const uint32_t first = p.ourNext;
  auto isData = [](const pk::Packet& q) { return !q.payload.empty(); };
  auto sent = [&](std::chrono::milliseconds wait) {
    std::vector<pk::Packet> out;
    while (auto s = h.wire->next([&](const pk::Packet& q) { return q.src == p.local && isData(q); }, wait)) {
      out.push_back(std::move(*s));
      wait = std::chrono::milliseconds(0);
    }
    return out;
  };
  // Slow start: every segment acknowledged as it comes, until the rest of
  // the data is in flight.
  const uint32_t end = first + static_cast<uint32_t>(data.size());
  std::vector<pk::Packet> flight = sent(kWait);
  for (int round = 0; round < 8 && !flight.empty() && flight.back().seq + flight.back().payload.size() != end;
       ++round) {
    for (const auto& s : flight) p.ack(s.seq + static_cast<uint32_t>(s.payload.size()));
    flight = sent(std::chrono::milliseconds(0));
  }
  ASSERT_GE(flight.size(), 12u) << "the window did not grow";
  ASSERT_EQ(flight.back().seq + flight.back().payload.size(), end);

  // The peer: in-order data moves its acknowledgement, anything else is
  // held and acknowledged by a duplicate.
  uint32_t expect = flight.front().seq;
  std::map<uint32_t, uint32_t> held;  // seq -> end
  auto arrive = [&](const pk::Packet& s) {
    const uint32_t sEnd = s.seq + static_cast<uint32_t>(s.payload.size());
    if (s.seq == expect) {
      expect = sEnd;
      for (auto it = held.find(expect); it != held.end(); it = held.find(expect)) {
        expect = it->second;
        held.erase(it);
      }
    } else if (static_cast<int32_t>(s.seq - expect) > 0) {
      held[s.seq] = sEnd;
    }
    p.ack(expect);
  };
  const std::set<size_t> lost = {1, 6, 11};
  for (size_t i = 0; i < flight.size(); ++i)
    if (!lost.count(i)) arrive(flight[i]);
  int resent = 0;
  for (auto again = sent(std::chrono::milliseconds(0)); !again.empty(); again = sent(std::chrono::milliseconds(0))) {
    for (const auto& s : again) {
      resent++;
      arrive(s);
    }
  }
  EXPECT_EQ(expect, end) << "the losses after the first waited for a timeout";
  EXPECT_EQ(resent, 3);
  EXPECT_EQ(h.ns->sendState(p.local, p.remote).ackProgress, data.size());
  ASSERT_EQ(w.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(w.get());
}

TEST(AwgNetstack, ResetAndRefusalAreErrors) {
  Harness h;
  // A refused dial: the peer answers the SYN with a reset.
  auto fut = start(h.ns->dialTCP({}, {"10.0.0.2", 81}));
  auto syn = h.wire->next([](const pk::Packet& q) { return q.flags == kSyn; });
  ASSERT_TRUE(syn);
  h.in({.src = syn->dst, .dst = syn->src, .seq = 0, .ack = syn->seq + 1, .flags = kRst | kAck});
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  auto refused = fut.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isErrno(refused.error(), ECONNREFUSED)) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "dial tcp 10.0.0.2:81: connection refused");

  // A reset of an open connection fails the pending read.
  auto p = Peer::dial(h, {"10.0.0.2", 80});
  std::vector<uint8_t> buf(16);
  auto pending = start(p.conn->read(buf));
  h.in({.src = p.remote, .dst = p.local, .seq = p.peerSeq, .flags = kRst});
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isErrno(r.error(), ECONNRESET)) << r.error().text();
  EXPECT_TRUE(h.ns->sendState(p.local, p.remote).ourSideFinished);
}

TEST(AwgNetstack, DeadlinesAndCancelledDials) {
  Harness h;
  // A dial nobody answers ends at the context's deadline.
  auto [ctx, cancel] = withTimeout(Context{}, std::chrono::milliseconds(100), Runtime::get().clock());
  auto d = await(h.ns->dialTCP(ctx, {"10.0.0.2", 81}));
  cancel();
  ASSERT_FALSE(d);
  EXPECT_TRUE(is(d.error(), timeoutError())) << d.error().text();
  EXPECT_TRUE(is(d.error(), deadlineExceededError()));
  // The abandoned attempt was reset, so the peer holds nothing.
  auto rst = h.wire->next([](const pk::Packet& q) { return (q.flags & kRst) != 0; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->dst, (HostPort{"10.0.0.2", 81}));

  auto p = Peer::dial(h, {"10.0.0.2", 80});
  std::vector<uint8_t> buf(16);
  // A read deadline ends a pending read; moving it ends the timeout.
  p.conn->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(30));
  auto pending = start(p.conn->read(buf));
  p.conn->setReadDeadline(Runtime::get().clock().now() - std::chrono::seconds(1));
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), timeoutError())) << r.error().text();
  p.conn->setReadDeadline(std::nullopt);
  p.send("late");
  auto ok = await(p.conn->read(buf));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, 4u);
}

TEST(AwgNetstack, TwoStacksWithOneAddressStayApart) {
  Harness a, b;  // both 10.0.0.1, as two devices configured alike would be
  auto pa = Peer::dial(a, {"10.0.0.2", 80});
  auto pb = Peer::dial(b, {"10.0.0.2", 80});
  ASSERT_NE(pa.local.port, pb.local.port);
  // B's peer segment given to A is not A's connection: A resets it, B's
  // connection is untouched.
  a.in({.src = pb.remote,
        .dst = pb.local,
        .seq = pb.peerSeq,
        .ack = pb.ourNext,
        .flags = kAck | kPsh,
        .payload = pk::bytes("stray")});
  ASSERT_TRUE(a.wire->next([&](const pk::Packet& q) { return (q.flags & kRst) != 0 && q.src == pb.local; }));
  // Closing A takes its address out of lwIP without aborting B's connection.
  a.ns->close();
  pb.send("still here");
  std::vector<uint8_t> buf(32);
  auto r = await(pb.conn->read(buf));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*r)), "still here");
  EXPECT_FALSE(b.wire->next([](const pk::Packet& q) { return (q.flags & kRst) != 0; }, std::chrono::milliseconds(0)));
  // A's connection ended with the stack.
  auto ra = await(pa.conn->read(buf));
  ASSERT_FALSE(ra);
}

TEST(AwgNetstack, PacketsFedBackFromTheOutputAreHeldUpToTheQueueDepth) {
  auto r = Netstack::create({.addresses = {"10.0.0.1"}, .queueDepth = 2});
  ASSERT_TRUE(r);
  auto ns = *r;
  std::atomic<int> resets{0};
  std::atomic<bool> fed{false};
  // The first packet out (a reset for a stray SYN) makes the output feed
  // five more stray SYNs straight back: two are held and answered, three
  // are dropped, and nothing deadlocks.
  ns->setOutput([&](std::span<const uint8_t> p) {
    auto q = pk::parsePacket(p);
    if (q && (q->flags & kRst)) resets++;
    if (fed.exchange(true)) return;
    for (uint16_t port = 1; port <= 5; ++port)
      ns->input(pk::buildTcp({.src = {"10.9.9.9", port}, .dst = {"10.0.0.1", 80}, .seq = 1, .flags = kSyn}));
  });
  ns->input(pk::buildTcp({.src = {"10.9.9.9", 999}, .dst = {"10.0.0.1", 80}, .seq = 1, .flags = kSyn}));
  EXPECT_EQ(resets.load(), 3);
  EXPECT_EQ(ns->counters().heldDropped, 3u);
}

TEST(AwgNetstack, UdpSocketsHoldABoundedQueueAndKeepToTheirFamily) {
  Harness h;
  auto sock = h.ns->listenUDP({"10.0.0.1", 5353});
  ASSERT_TRUE(sock) << sock.error().text();
  // A sender that never stops: the socket keeps 256 datagrams, the rest
  // are dropped and counted.
  for (int i = 0; i < 300; ++i)
    h.ns->input(pk::buildUdp({"10.0.0.2", 53}, {"10.0.0.1", 5353}, pk::bytes("d" + std::to_string(i))));
  EXPECT_EQ(h.ns->counters().udpDropped, 44u);
  std::vector<uint8_t> buf(2);  // shorter than most datagrams: the head is read
  for (int i = 0; i < 256; ++i) {
    auto r = await((*sock)->readFrom(buf));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->second, (HostPort{"10.0.0.2", 53}));
    EXPECT_EQ(pk::text(std::span<const uint8_t>(buf.data(), r->first)), ("d" + std::to_string(i)).substr(0, 2));
  }
  (*sock)->setReadDeadline(Runtime::get().clock().now());
  auto empty = await((*sock)->readFrom(buf));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(is(empty.error(), timeoutError()));

  // Datagrams out: the family of the socket only.
  auto w = await((*sock)->writeTo(pk::bytes("q"), {"fd00::2", 53}));
  ASSERT_FALSE(w);
  EXPECT_TRUE(isErrno(w.error(), EAFNOSUPPORT)) << w.error().text();
  ASSERT_TRUE(await((*sock)->writeTo(pk::bytes("q"), {"::ffff:10.0.0.2", 53})));
  auto out = h.wire->next([](const pk::Packet& q) { return q.proto == 17; });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->src, (HostPort{"10.0.0.1", 5353}));
  EXPECT_EQ(out->dst, (HostPort{"10.0.0.2", 53}));
  EXPECT_EQ(pk::text(out->payload), "q");

  Harness v4only({.addresses = {"10.0.0.1"}});
  auto none = v4only.ns->listenUDP({"::", 0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "listen udp [::]:0: no local IPv6 address on the tunnel: cannot assign requested address");
  auto foreign = v4only.ns->listenUDP({"10.0.0.9", 0});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(isErrno(foreign.error(), EADDRNOTAVAIL));
  auto dial6 = await(v4only.ns->dialTCP({}, {"fd00::2", 80}));
  ASSERT_FALSE(dial6);
  EXPECT_TRUE(isErrno(dial6.error(), ENETUNREACH)) << dial6.error().text();
}

}  // namespace
}  // namespace lumarin::awg::netstack
