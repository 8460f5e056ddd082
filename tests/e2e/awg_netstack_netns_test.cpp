// The AmneziaWG device's client stack against real servers: the stack's
// packets go into a TUN device in a network namespace of the test's own, and
// what the namespace sends back comes in through the same device. Behind it
// run nginx (downloads), dnsmasq (A, AAAA, truncation), socat (half-close
// both ways, UDP echo) on the namespace's addresses.
//
// The namespace is private to the test, so its servers use fixed ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "base/async.h"
#include "base/log.h"
#include "engines/awg/netstack/netstack.h"
#include "engines/awg/netstack/tcp_conn.h"
#include "stack/stack_packets.h"
#include "support/netns.h"
#include "support/netns_pair.h"
#include "support/nginx.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::awg::netstack {
namespace {

namespace pk = lumarin::stack::testing;
using lumarin::testing::NetnsTun;
using lumarin::testing::TempDir;

constexpr const char* kServer4 = "10.200.0.2";  // the namespace's end of the TUN device
constexpr const char* kServer6 = "fd00:200::2";
constexpr const char* kLocal4 = "10.200.0.1";  // the stack's addresses
constexpr const char* kLocal6 = "fd00:200::1";
constexpr size_t kBigSize = 8 * 1024 * 1024;
constexpr int kBigRecords = 40;

template <class T>
T run(Task<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  asio::co_spawn(Runtime::get().executor(), std::move(op), [p](std::exception_ptr ex, T v) {
    if (ex)
      p->set_exception(ex);
    else
      p->set_value(std::move(v));
  });
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not complete");
  return fut.get();
}

// Whether host:port accepts TCP connections, asked from inside ns.
bool waitInNs(const std::string& ns, const std::string& host, uint16_t port) {
  return std::async(std::launch::async,
                    [&] {
                      lumarin::testing::EnterNetns in(ns);
                      return in.ok() && lumarin::testing::waitTcpAddress(host, port);
                    })
      .get();
}

// The namespace, its servers and the stack under test.
struct Lab {
  std::unique_ptr<NetnsTun> ns;
  TempDir dir;
  std::vector<uint8_t> big;
  std::unique_ptr<lumarin::testing::Nginx> nginx;
  std::mutex mu;
  std::shared_ptr<Netstack> current;  // gets what the device reads
  std::string skip;

  Lab() {
    for (const char* prog : {"nginx", "dnsmasq", "socat"})
      if (!lumarin::testing::haveProgram(prog)) {
        skip = std::string(prog) + " is not installed";
        return;
      }
    auto n = NetnsTun::create({.device = "awn0",
                               .addr4 = std::string(kServer4) + "/24",
                               .addr6 = std::string(kServer6) + "/64",
                               .mtu = 1420});
    if (!n) {
      skip = n.error();
      return;
    }
    ns = std::move(*n);
    big = lumarin::testing::pattern(kBigSize, 17);
    lumarin::testing::writeFile(dir.file("big.bin"), std::string(big.begin(), big.end()));
    nginx = std::make_unique<lumarin::testing::Nginx>(
        dir,
        "  server {\n    listen " + std::string(kServer4) + ":8080;\n    listen [" + kServer6 + "]:8080;\n    root " +
            dir.path() + ";\n  }\n",
        std::vector<std::pair<std::string, uint16_t>>{}, std::vector<std::string>{"ip", "netns", "exec", ns->name()});
    std::vector<std::string> dnsmasq = {"dnsmasq",
                                        "--keep-in-foreground",
                                        "--conf-file=/dev/null",
                                        "--no-resolv",
                                        "--no-hosts",
                                        "--listen-address=" + std::string(kServer4),
                                        "--bind-interfaces",
                                        "--port=53",
                                        "--user=root",
                                        "--pid-file=" + dir.file("dnsmasq.pid"),
                                        "--log-queries",
                                        "--log-facility=" + dir.file("dnsmasq.log"),
                                        "--address=/a.test/10.1.2.3",
                                        "--address=/a.test/fd00::1234",
                                        "--address=/gone.test/"};
    for (int i = 1; i <= kBigRecords; ++i) dnsmasq.push_back("--host-record=big.test,10.2.0." + std::to_string(i));
    ns->spawn(dnsmasq, dir.file("dnsmasq.out"));
    ns->spawn(
        {"socat", "-t", "30", std::string("TCP4-LISTEN:9001,bind=") + kServer4 + ",reuseaddr,fork", "SYSTEM:wc -c"});
    ns->spawn({"socat", std::string("UDP4-RECVFROM:7000,bind=") + kServer4 + ",fork", "PIPE"});
    ns->spawn({"socat", std::string("UDP6-RECVFROM:7000,bind=[") + kServer6 + "],fork", "PIPE"});
    for (uint16_t port : {8080, 53, 9001})
      if (!waitInNs(ns->name(), kServer4, port)) {
        skip = "a server in the namespace did not start (port " + std::to_string(port) + "): " + nginx->logs();
        return;
      }
    ns->startPump([this](std::span<const uint8_t> p) {
      std::shared_ptr<Netstack> s;
      {
        std::lock_guard lk(mu);
        s = current;
      }
      if (s) s->input(p);
    });
  }
};

Lab* lab = nullptr;

class AwgNetstackNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab = new Lab(); }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }

  void SetUp() override {
    if (!lab->skip.empty()) GTEST_SKIP() << lab->skip;
  }
  void TearDown() override {
    std::shared_ptr<Netstack> s;
    {
      std::lock_guard lk(lab->mu);
      s = std::move(lab->current);
    }
    if (s) s->close();
  }

  // A stack on the device; tap (optional) sees every packet it sends.
  std::shared_ptr<Netstack> stack(std::vector<std::string> addrs = {kLocal4, kLocal6},
                                  std::function<void(std::span<const uint8_t>)> tap = nullptr) {
    auto r = Netstack::create({.addresses = std::move(addrs), .dnsServers = {kServer4}, .mtu = 1420});
    if (!r) throw std::runtime_error(r.error().text());
    auto s = *r;
    NetnsTun* dev = lab->ns.get();
    s->setOutput([dev, tap = std::move(tap)](std::span<const uint8_t> p) {
      if (tap) tap(p);
      dev->writePacket(p);
    });
    std::lock_guard lk(lab->mu);
    lab->current = s;
    return s;
  }
};

// GET path over a fresh connection; the body, or the failure.
Task<Result<std::vector<uint8_t>>> httpGet(std::shared_ptr<Netstack> s, HostPort server, std::string path,
                                           size_t readSize = 64 * 1024, std::function<void(size_t)> progress = {}) {
  Context ctx;
  auto c = co_await s->dialTCP(ctx, server);
  if (!c) co_return fail(c.error());
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  const auto reqBytes = pk::bytes(req);
  auto w = co_await (*c)->write(reqBytes);
  if (!w) co_return fail(w.error());
  std::vector<uint8_t> got, buf(readSize);
  for (;;) {
    auto n = co_await (*c)->read(buf);
    if (!n) {
      if (!is(n.error(), eofError())) co_return fail(n.error());
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    if (progress) progress(got.size());
  }
  (*c)->close();
  static const std::string sep = "\r\n\r\n";
  auto at = std::search(got.begin(), got.end(), sep.begin(), sep.end());
  if (at == got.end()) co_return fail(Error::make("no HTTP header"));
  co_return std::vector<uint8_t>(at + 4, got.end());
}

TEST_F(AwgNetstackNetns, DownloadsSeveralMiBByteForByte) {
  auto s = stack();
  for (const char* server : {kServer4, kServer6}) {
    SCOPED_TRACE(server);
    auto body = run(httpGet(s, {server, 8080}, "/big.bin"));
    ASSERT_TRUE(body) << body.error().text();
    ASSERT_EQ(body->size(), lab->big.size());
    EXPECT_TRUE(*body == lab->big);
  }
  EXPECT_EQ(s->openConnections(), 0u);
  Counters c = s->counters();
  EXPECT_EQ(c.notOurs, 0u);
  EXPECT_EQ(c.outDropped, 0u);
}

TEST_F(AwgNetstackNetns, RefusedPortAndUnansweredDial) {
  auto s = stack();
  auto refused = run(s->dialTCP({}, {kServer4, 9}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isErrno(refused.error(), ECONNREFUSED)) << refused.error().text();
  auto refused6 = run(s->dialTCP({}, {kServer6, 9}));
  ASSERT_FALSE(refused6);
  EXPECT_TRUE(isErrno(refused6.error(), ECONNREFUSED)) << refused6.error().text();

  // Nobody has this address in the namespace: the SYNs go unanswered.
  auto [ctx, cancel] = withTimeout(Context{}, std::chrono::milliseconds(300), Runtime::get().clock());
  auto t0 = std::chrono::steady_clock::now();
  auto silent = run(s->dialTCP(ctx, {"10.200.0.99", 80}));
  cancel();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(is(silent.error(), timeoutError())) << silent.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(AwgNetstackNetns, ReadDeadlineEndsAWaitAndCanBeMoved) {
  auto s = stack();
  auto c = run(s->dialTCP({}, {kServer4, 8080}));
  ASSERT_TRUE(c) << c.error().text();
  auto& conn = **c;
  std::vector<uint8_t> buf(4096);
  // nginx waits for a request: nothing to read before the deadline.
  conn.setReadDeadline(Runtime::get().clock().now() + std::chrono::milliseconds(200));
  auto r = run(conn.read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), timeoutError())) << r.error().text();
  // Still failing until moved; then the connection carries on.
  auto again = run(conn.read(buf));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), timeoutError()));
  conn.setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(20));
  ASSERT_TRUE(run(conn.write(pk::bytes("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"))));
  auto ok = run(conn.read(buf));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(pk::text(std::span<const uint8_t>(buf.data(), std::min<size_t>(*ok, 15))), "HTTP/1.1 200 OK");
  // A write deadline in the past fails a write at once.
  conn.setWriteDeadline(Runtime::get().clock().now() - std::chrono::seconds(1));
  auto w = run(conn.write(pk::bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), timeoutError()));
}

// Our side half-closes: the server reads to EOF and answers after it; the
// send state follows the connection through to both FINs.
TEST_F(AwgNetstackNetns, HalfCloseOurSideAndSendStateAdvances) {
  auto s = stack();
  auto c = run(s->dialTCP({}, {kServer4, 9001}));
  ASSERT_TRUE(c) << c.error().text();
  auto& conn = **c;
  const HostPort local = conn.localAddr(), remote = conn.remoteAddr();

  std::mutex mu;
  std::condition_variable cv;
  int notes = 0;
  auto watch = s->notifySendProgress(local, remote, [&] {
    std::lock_guard lk(mu);
    ++notes;
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  auto until = [&](const std::function<bool(const SendState&)>& ok) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ok(s->sendState(local, remote)); });
  };

  const size_t n = 3 * 1024 * 1024 + 77;
  auto data = lumarin::testing::pattern(n, 5);
  ASSERT_FALSE(run(lumarin::testing::writeAll(&conn, data)));
  EXPECT_TRUE(until([&](const SendState& st) { return st.ackProgress >= n; }));
  EXPECT_FALSE(s->sendState(local, remote).ourSideFinished);
  ASSERT_FALSE(run(conn.closeWrite()));
  EXPECT_TRUE(until([](const SendState& st) { return st.ourSideFinished; }));
  auto answer = run(lumarin::testing::readToEof(&conn));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(pk::text(*answer), std::to_string(n) + "\n");
  EXPECT_TRUE(until([](const SendState& st) { return st.found && st.peerClosed && st.ourSideFinished; }));
  {
    std::lock_guard lk(mu);
    EXPECT_GT(notes, 2);
  }
  EXPECT_FALSE(s->sendState(local, {kServer4, 9002}).found);
}

// The peer half-closes first: we read its greeting and EOF, then keep
// sending; the server (socat reading a file and writing what it receives to
// another) keeps what came after its FIN.
TEST_F(AwgNetstackNetns, HalfClosePeerSideKeepsOurDirectionOpen) {
  auto s = stack();
  TempDir files;
  lumarin::testing::writeFile(files.file("greeting"), "hello");
  auto server = std::async(std::launch::async, [&files] {
    return lab->ns->run({"socat", "-t", "30", std::string("TCP4-LISTEN:9100,bind=") + kServer4 + ",reuseaddr",
                         "OPEN:" + files.file("greeting") + "!!CREATE:" + files.file("received")},
                        std::chrono::seconds(60));
  });
  // The server serves one connection: wait for its listener without
  // connecting to it.
  ASSERT_TRUE(std::async(std::launch::async, [&] {
                lumarin::testing::EnterNetns in(lab->ns->name());
                return in.ok() && lumarin::testing::waitTcpBound(kServer4, 9100);
              }).get());
  Result<StreamConnPtr> c = run(s->dialTCP({}, {kServer4, 9100}));
  ASSERT_TRUE(c) << c.error().text();
  auto& conn = **c;
  auto greeting = run(lumarin::testing::readToEof(&conn));
  ASSERT_TRUE(greeting) << greeting.error().text();
  EXPECT_EQ(pk::text(*greeting), "hello");
  EXPECT_TRUE(s->sendState(conn.localAddr(), conn.remoteAddr()).peerClosed);
  const auto data = lumarin::testing::pattern(1024 * 1024 + 3, 9);
  Error sent = run(lumarin::testing::writeAll(&conn, data));
  ASSERT_FALSE(sent) << sent.text();
  ASSERT_FALSE(run(conn.closeWrite()));
  auto out = server.get();
  EXPECT_EQ(out.status, 0) << out.output;
  auto received = lumarin::testing::readFile(files.file("received"));
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

TEST_F(AwgNetstackNetns, UdpBothWaysBothFamilies) {
  auto s = stack();
  for (const char* server : {kServer4, kServer6}) {
    SCOPED_TRACE(server);
    const bool v6 = std::string(server).find(':') != std::string::npos;
    auto sock = s->listenUDP({v6 ? kLocal6 : kLocal4, 0});
    ASSERT_TRUE(sock) << sock.error().text();
    EXPECT_EQ((*sock)->localAddr().host, v6 ? kLocal6 : kLocal4);
    EXPECT_NE((*sock)->localAddr().port, 0);
    // A small datagram and one that needs fragments both ways.
    for (size_t size : {size_t{5}, size_t{3000}}) {
      auto msg = lumarin::testing::pattern(size, static_cast<uint32_t>(size));
      std::vector<uint8_t> buf(65536);
      Result<std::pair<size_t, HostPort>> got = fail(Error::make("nothing sent"));
      // The echo may still be starting: ask again after each silent second.
      for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_TRUE(run((*sock)->writeTo(msg, {server, 7000})));
        (*sock)->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(1));
        got = run((*sock)->readFrom(buf));
        if (got || !is(got.error(), timeoutError())) break;
      }
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->second, (HostPort{server, 7000}));
      ASSERT_EQ(got->first, size);
      EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
    }
    (*sock)->setReadDeadline(Runtime::get().clock().now() + std::chrono::milliseconds(100));
    std::vector<uint8_t> buf(16);
    auto idle = run((*sock)->readFrom(buf));
    ASSERT_FALSE(idle);
    EXPECT_TRUE(is(idle.error(), timeoutError()));
  }
  // A connected socket from the family's first address.
  auto conn = s->dialUDP({}, {kServer4, 7000});
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->localAddr().host, kLocal4);
  std::vector<uint8_t> buf(64);
  Result<size_t> got = fail(Error::make("nothing sent"));
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(run((*conn)->write(pk::bytes("connected"))));
    (*conn)->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(1));
    got = run((*conn)->read(buf));
    if (got || !is(got.error(), timeoutError())) break;
  }
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(pk::text(std::span<const uint8_t>(buf.data(), *got)), "connected");
}

TEST_F(AwgNetstackNetns, LooksUpNamesThroughTheTunnelsDns) {
  std::vector<std::string> many;
  for (int i = 1; i <= kBigRecords; ++i) many.push_back("10.2.0." + std::to_string(i));
  struct Case {
    std::vector<std::string> addrs;
    std::string name;
    std::vector<std::string> want;  // empty: an error
    std::string error;
  } cases[] = {
      {{kLocal4, kLocal6}, "a.test", {"10.1.2.3", "fd00::1234"}, ""},
      {{kLocal4}, "a.test", {"10.1.2.3"}, ""},
      {{kLocal4, kLocal6}, "A.Test.", {"10.1.2.3", "fd00::1234"}, ""},
      // Forty A records do not fit a 512-byte answer: asked again over TCP.
      {{kLocal4}, "big.test", many, ""},
      {{kLocal4}, "gone.test", {}, "lookup gone.test on 10.200.0.2:53: no such host"},
      {{kLocal4}, "10.9.8.7", {"10.9.8.7"}, ""},
      {{kLocal4}, "bad name", {}, "lookup bad name: invalid domain name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stack(c.addrs);
    auto r = run(s->lookupHost({}, c.name));
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      auto got = *r;
      if (c.name == "big.test") std::sort(got.begin(), got.end());
      auto want = c.want;
      if (c.name == "big.test") std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
    s->close();
  }
  // dnsmasq saw the big name over TCP too (a second query for it).
  auto log = lumarin::testing::readFile(lab->dir.file("dnsmasq.log"));
  size_t asked = 0;
  for (size_t at = log.find("query[A] big.test"); at != std::string::npos; at = log.find("query[A] big.test", at + 1))
    ++asked;
  EXPECT_GE(asked, 2u) << log;
}

// Windows the stack announces on one connection (scaled by 2^7: every
// peer here accepts window scaling), from the packets it sends.
struct WindowLog {
  std::mutex mu;
  std::map<uint16_t, std::vector<size_t>> byPort;
  void tap(std::span<const uint8_t> bytes) {
    auto p = pk::parsePacket(bytes);
    if (!p || p->proto != 6 || (p->flags & pk::kSyn) || p->dst.port != 8080) return;
    std::lock_guard lk(mu);
    byPort[p->src.port].push_back(size_t{p->window} << 7);
  }
  std::vector<size_t> of(uint16_t port) {
    std::lock_guard lk(mu);
    return byPort[port];
  }
};

TEST_F(AwgNetstackNetns, BufferBoundsChangeAtRunTime) {
  auto windows = std::make_shared<WindowLog>();
  auto s = stack({kLocal4, kLocal6}, [windows](std::span<const uint8_t> p) { windows->tap(p); });
  const HostPort server{kServer4, 8080};
  auto fetch = [&](size_t readSize, std::function<void(size_t, uint16_t)> progress = {}) -> uint16_t {
    auto c = run(s->dialTCP({}, server));
    if (!c) throw std::runtime_error(c.error().text());
    auto port = (*c)->localAddr().port;
    run(lumarin::testing::writeAll(c->get(),
                                   pk::bytes("GET /big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
    std::vector<uint8_t> buf(readSize);
    size_t total = 0;
    for (;;) {
      auto n = run((*c)->read(buf));
      if (!n) break;
      total += *n;
      if (progress) progress(total, port);
    }
    EXPECT_GT(total, kBigSize);
    return port;
  };
  auto maxOf = [](const std::vector<size_t>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };

  ASSERT_FALSE(s->setTCPBufferBounds({.min = 4096, .def = 64 * 1024, .max = 64 * 1024}));
  auto small = windows->of(fetch(64 * 1024));
  EXPECT_LE(maxOf(small), 64u * 1024);
  EXPECT_GT(maxOf(small), 32u * 1024) << "the bound is used, not undercut";

  ASSERT_FALSE(s->setTCPBufferBounds({.min = 4096, .def = 1024 * 1024, .max = 1024 * 1024}));
  auto large = windows->of(fetch(256 * 1024));
  EXPECT_GT(maxOf(large), 512u * 1024);
  EXPECT_LE(maxOf(large), 1024u * 1024);

  // Lowered while a connection runs: it follows once its window drains.
  std::atomic<bool> lowered{false};
  size_t markAt = 0;
  uint16_t port = fetch(32 * 1024, [&](size_t total, uint16_t p) {
    if (total < 1024 * 1024 || lowered.exchange(true)) return;
    EXPECT_GT(maxOf(windows->of(p)), 512u * 1024);
    ASSERT_FALSE(s->setTCPBufferBounds({.min = 4096, .def = 128 * 1024, .max = 128 * 1024}));
    markAt = windows->of(p).size();
  });
  auto after = windows->of(port);
  ASSERT_GT(after.size(), markAt + 200);
  std::vector<size_t> tail(after.end() - 100, after.end());
  EXPECT_LE(maxOf(tail), 128u * 1024);
  EXPECT_EQ(s->tcpBufferBounds(), (BufferBounds{.min = 4096, .def = 128 * 1024, .max = 128 * 1024}));
}

}  // namespace
}  // namespace lumarin::awg::netstack
