// The tunnel end to end: real programs in a network namespace send their
// traffic into a TUN device; the test pumps its packets into the tunnel,
// whose client carries them either straight to servers on this host's
// loopback or through a real ss-server.
//
// The namespace talks to 198.18.0.x addresses. In front of the client the
// test maps them to 127.0.0.1 (same port; 198.18.0.53:53 to the DNS
// server's port) and maps UDP replies back, so that nothing leaves this host.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/base64.h"
#include "base/direct.h"
#include "base/task_group.h"
#include "integration/ss_server.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "lumarin/methods.h"
#include "lumarin/tun2socks/tunnel.h"
#include "stack/lwip_stack.h"
#include "support/dnsmasq.h"
#include "support/netns.h"
#include "support/netns_writer.h"
#include "support/nginx.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::tun2socks {
namespace {

using lumarin::testing::Child;
using lumarin::testing::haveProgram;
using lumarin::testing::NetnsTun;
using lumarin::testing::NetnsWriter;
using lumarin::testing::TempDir;

// The namespace's view of the servers and the host's.
class AddressMap {
 public:
  void add(HostPort seen, HostPort real) { entries_.emplace_back(std::move(seen), std::move(real)); }
  HostPort toHost(const HostPort& seen) const {
    for (const auto& [s, r] : entries_)
      if (s == seen) return r;
    // rfind with position 0 only matches at the start, so this is a prefix test on the dotted host
    // text.
    if (seen.host.rfind("198.18.0.", 0) == 0) return {"127.0.0.1", seen.port};
    return seen;
  }
  HostPort toNamespace(const HostPort& real) const {
    for (const auto& [s, r] : entries_)
      if (r == real) return s;
    if (real.host == "127.0.0.1") return {"198.18.0.1", real.port};
    return real;
  }

 private:
  // Pairs of (address seen in the namespace, real host address). Lookups are linear, so the map is
  // meant for a handful of entries.
  std::vector<std::pair<HostPort, HostPort>> entries_;
};
using MapPtr = std::shared_ptr<const AddressMap>;

// Wraps the tunnel's packet connection so the tunnel only ever sees namespace addresses:
// destinations are mapped to the host on write, and sources are mapped back on read.
class MappedPacketConn final : public PacketConn {
 public:
  MappedPacketConn(PacketConnPtr inner, MapPtr map) : inner_(std::move(inner)), map_(std::move(map)) {}
  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    auto r = co_await inner_->readFrom(buf);
    // Only a successful read carries an address to rewrite; errors are returned as they are.
    if (r) r->second = map_->toNamespace(r->second);
    co_return r;
  }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    HostPort real = map_->toHost(dst);
    co_return co_await inner_->writeTo(buf, real);
  }
  Error close() override { return inner_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  // The local address is not mapped; only peer addresses pass through the map.
  HostPort localAddr() const override { return inner_->localAddr(); }

 private:
  PacketConnPtr inner_;
  MapPtr map_;
};

// Opens the inner listener's packet connection and wraps it. An error from the inner listener is
// returned instead of a wrapper.
Task<Result<PacketConnPtr>> listenMapped(PacketListenerPtr inner, MapPtr map, Context ctx) {
  auto pc = co_await inner->listenPacket(std::move(ctx));
  if (!pc) co_return fail(pc.error());
  co_return std::make_unique<MappedPacketConn>(std::move(*pc), map);
}

// The client with the address map in front of its dialer and listener.
ClientPtr mapped(const Client& c, MapPtr map) {
  // The dialer parses the address text and dials the mapped host and port. Text that parseHostPort
  // rejects is dialed unchanged. Both closures hold shared pointers, so the wrapped dialer,
  // listener and map live as long as the returned client.
  auto sd = std::make_shared<const StreamDialer>(
      StreamDialer{c.streamDialer->info, [inner = c.streamDialer, map](Context ctx, std::string address) {
                     auto hp = parseHostPort(address);
                     return inner->dial(std::move(ctx), hp ? map->toHost(*hp).str() : address);
                   }});
  auto pl = std::make_shared<const PacketListener>(PacketListener{
      c.packetListener->info,
      [inner = c.packetListener, map](Context ctx) { return listenMapped(inner, map, std::move(ctx)); }});
  return std::make_shared<Client>(sd, pl, nullptr);
}

enum class Path { Direct, Shadowsocks };

// Each test runs once per Path: Direct dials loopback servers itself, and Shadowsocks routes the
// same traffic through a local ss-server.
class TunnelNetns : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    auto ns = NetnsTun::create();
    // A namespace that cannot be created skips the test rather than failing it.
    if (!ns) GTEST_SKIP() << ns.error();
    ns_ = std::move(*ns);
    registerTunnelMethods();
    // The core's log directory points at a per-test temp dir; TearDown clears it again with an
    // empty path.
    setCoreLogDir(stateDir_.path());
    if (GetParam() == Path::Shadowsocks) {
      if (!haveProgram("ss-server")) GTEST_SKIP() << "ss-server is not installed";
      ss_ = std::make_unique<lumarin::testing::SsServer>("aes-256-gcm", "tunnel secret");
      ASSERT_TRUE(ss_->ready()) << ss_->log();
    }
  }
  // Order matters. The pump is stopped first so no more packets reach Tunnel::Write during
  // Disconnect. The stack callbacks are cleared and the loop is drained before ns_ is reset,
  // because the tunnel's NetnsWriter was built from the raw ns_.get() pointer.
  void TearDown() override {
    if (ns_) ns_->stopPump();
    if (tunnel_) tunnel_->Disconnect();
    stack::registerOutputFn(nullptr);
    stack::registerTCPConnHandler(nullptr);
    stack::registerUDPConnHandler(nullptr);
    setCoreLogDir("");
    drainLoop();
    ns_.reset();
  }

  // Builds the tunnel over the parameter's client and starts the pump.
  void start(bool udp) {
    ClientPtr base;
    if (GetParam() == Path::Direct) {
      base = std::make_shared<Client>(newTcpDialer(), newUdpListener(), nullptr);
    } else {
      // The URL body is "method:password@host:port" in unpadded URL-safe base64, the same cipher
      // and password the ss-server was started with.
      std::string url =
          "ss://" + base64::encode("aes-256-gcm:tunnel secret@" + ss_->address(), base64::Encoding::RawURL);
      auto r = ClientConfig{}.New("", "transport: '" + url + "'");
      ASSERT_FALSE(r.error) << r.error->text();
      base = r.client;
    }
    auto r = ConnectLumarinTunnel(TunnelDeps{}, std::make_shared<NetnsWriter>(ns_.get()),
                                  mapped(*base, std::make_shared<AddressMap>(map_)), udp);
    ASSERT_FALSE(r.error) << r.error->text();
    tunnel_ = r.tunnel;
    // The pump lambda holds its own copy of the tunnel pointer. Write's result is ignored, so a
    // dropped packet is left to TCP or to the test program to notice.
    ns_->startPump([t = tunnel_](std::span<const uint8_t> p) { (void)t->Write(p); });
  }
  // GTEST_SKIP returns from this helper, so only the first missing program is reported.
  void need(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
      if (!haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }

  std::unique_ptr<NetnsTun> ns_;
  TempDir stateDir_;
  std::unique_ptr<lumarin::testing::SsServer> ss_;
  AddressMap map_;
  TunnelPtr tunnel_;
};

// Hashes the file with the sha256sum program. Returns the first 64 characters of its output, the
// hex digest, or an empty string when popen fails or nothing is printed.
std::string sha256Of(const std::string& path) {
  std::string digest;
  if (FILE* f = popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128] = {};
    // strnlen stops at 64, which drops the file name that sha256sum prints after the digest.
    if (fgets(buf, sizeof buf, f)) digest.assign(buf, strnlen(buf, 64));
    pclose(f);
  }
  return digest;
}

TEST_P(TunnelNetns, CurlFetchesFromNginxAndIPv6IsRefusedAtOnce) {
  need({"nginx", "curl", "sha256sum"});
  TempDir web;
  std::filesystem::create_directories(web.file("www"));
  // 3 MiB plus 17 bytes of pattern, a size that is not a multiple of any buffer or segment size.
  auto body = lumarin::testing::pattern(3 * 1024 * 1024 + 17, 11);
  lumarin::testing::writeFile(web.file("www/big.bin"), std::string(body.begin(), body.end()));
  uint16_t port = lumarin::testing::freeTcpPort();
  lumarin::testing::Nginx nginx(
      web, "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + web.file("www") + "; }\n",
      {{"127.0.0.1", port}});
  ASSERT_TRUE(nginx.ready()) << nginx.logs();
  start(true);

  std::string url = "http://198.18.0.1:" + std::to_string(port);
  // Only the digest is compared, so the 3 MiB body never passes through the test's pipe.
  auto r = ns_->run({"sh", "-c", "curl -sS --max-time 60 " + url + "/big.bin | sha256sum"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, 64), sha256Of(web.file("www/big.bin")));
  auto missing = ns_->run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", url + "/nope"});
  EXPECT_EQ(missing.output, "404");

  // IPv6 gets a reset at once instead of a connect timeout.
  auto v6 = ns_->run({"curl", "-sS", "-g", "--max-time", "10", "-o", "/dev/null", "-w", "%{time_total}",
                      "http://[2001:db8::1]:" + std::to_string(port) + "/"});
  // Exit code 7 is curl's "could not connect" status.
  EXPECT_EQ(v6.status, 7) << v6.output;  // could not connect
  // %{time_total} is the text after the last newline; if there is no newline, rfind gives npos and
  // npos + 1 wraps to 0, so the whole output is parsed.
  double seconds = std::strtod(v6.output.substr(v6.output.rfind('\n') + 1).c_str(), nullptr);
  EXPECT_LT(seconds, 1.0) << v6.output;

  // The session's traffic counts what went through the TUN device.
  tunnel_->Disconnect();
  auto traffic = nlohmann::json::parse(InvokeMethod("GetLastSessionTraffic", "").value, nullptr, false);
  ASSERT_TRUE(traffic.is_object());
  // The TUN counts cover whole IP packets, so downloaded bytes exceed the 3145745-byte body by the
  // headers and HTTP overhead.
  EXPECT_GT(traffic["down"].get<uint64_t>(), body.size());
  EXPECT_GT(traffic["up"].get<uint64_t>(), 0u);
  EXPECT_EQ(traffic["total"].get<uint64_t>(), traffic["up"].get<uint64_t>() + traffic["down"].get<uint64_t>());
}

// Accepts one connection and records how its reading ended.
class ReadUntilEnd {
 public:
  // Binding to port 0 makes the system choose a free loopback port, which is read back into port_.
  ReadUntilEnd() : acceptor_(Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // serve accepts exactly one connection and then returns.
    tasks_.spawn(serve(this), "test server");
  }
  // join waits for serve to finish before the acceptor is closed on the runtime through blockOn;
  // drainLoop then lets any pending handlers run before the members go away.
  ~ReadUntilEnd() {
    tasks_.join();
    blockOn([](ReadUntilEnd* self) -> Task<void> {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      co_return;
    }(this));
    drainLoop();
  }
  uint16_t port() const { return port_; }
  // "eof", the error text, or empty when still reading after the wait.
  std::string waitEnd(std::chrono::seconds wait) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return !end_.empty(); });
    return end_;
  }
  size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  static Task<void> serve(ReadUntilEnd* self) {
    auto [ec, sock] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error returns without setting end_, so waitEnd will time out with an empty result.
    if (ec) co_return;
    auto conn = makeTcpConn(std::move(sock));
    std::vector<uint8_t> buf(65536);
    std::string end;
    for (;;) {
      auto n = co_await conn->read(buf);
      if (!n) {
        // A clean close is reported as "eof", and a reset or other failure as its error text; the
        // reset test accepts either.
        end = is(n.error(), eofError()) ? "eof" : n.error().text();
        break;
      }
      // bytes_ is updated under the lock after each read so bytes() can be polled from the test
      // thread at any time.
      std::lock_guard lk(self->mu_);
      self->bytes_ += *n;
    }
    conn->close();
    std::lock_guard lk(self->mu_);
    // end_ is set under the same lock the waiter's predicate reads, before notify_all, so the
    // wakeup cannot be missed.
    self->end_ = end;
    self->cv_.notify_all();
  }

  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string end_;
  size_t bytes_ = 0;
  TaskGroup tasks_{"read-until-end server"};
};

TEST_P(TunnelNetns, AppResetClosesTheServerSideAtOnce) {
  need({"python3"});
  ReadUntilEnd server;
  start(true);
  // The script sends 15 bytes ("partial request"), then sets SO_LINGER to {on, 0} so that close()
  // sends a RST instead of a FIN.
  std::string script =
      "import socket, struct, sys, time\n"
      "s = socket.create_connection(('198.18.0.1', int(sys.argv[1])))\n"
      "s.sendall(b'partial request')\n"
      "time.sleep(0.5)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
      "s.close()\n"
      "print('reset sent')\n";
  auto r = ns_->run({"python3", "-c", script, std::to_string(server.port())});
  EXPECT_EQ(r.output, "reset sent\n");
  // The server, silent all along, sees its connection end within seconds,
  // not after the relay's 300 s limit.
  EXPECT_FALSE(server.waitEnd(std::chrono::seconds(10)).empty());
  EXPECT_EQ(server.bytes(), 15u);
}

TEST_P(TunnelNetns, SocatHalfCloseCarriesTheAnswerBack) {
  need({"socat", "wc"});
  std::string input(100000, 'h');
  // Here the server side is ReadUntilEnd: "eof" proves a FIN arrived, and the byte count proves it
  // came after all 100000 bytes.
  if (GetParam() == Path::Shadowsocks) {
    // ss-server closes both directions when its client half-closes, so no
    // answer can come back that way; what the tunnel owes is the FIN after
    // every byte, and the server sees exactly that.
    ReadUntilEnd server;
    start(true);
    // socat's -t 5 keeps it waiting up to 5 s for the other direction after its input hits EOF.
    auto r = ns_->run({"socat", "-t", "5", "-", "TCP:198.18.0.1:" + std::to_string(server.port())},
                      std::chrono::seconds(60), input);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(server.waitEnd(std::chrono::seconds(20)), "eof");
    EXPECT_EQ(server.bytes(), input.size());
    return;
  }
  uint16_t port = lumarin::testing::freeTcpPort();
  TempDir dir;
  // Counts until the client's FIN, answers, then closes: the answer can only
  // come back if the FIN went through and the download stayed open.
  Child server =
      Child::start({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "SYSTEM:wc -c"},
                   dir.file("socat.log"));
  ASSERT_TRUE(lumarin::testing::waitTcpPort(port)) << server.log();
  start(true);
  // -t 20 gives the reply up to 20 s to arrive after socat has sent its FIN.
  auto r =
      ns_->run({"socat", "-t", "20", "-", "TCP:198.18.0.1:" + std::to_string(port)}, std::chrono::seconds(60), input);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "100000\n");
}

TEST_P(TunnelNetns, DigThroughTheDnsFallbackRetriesOverTcp) {
  need({"dnsmasq", "dig"});
  lumarin::testing::Dnsmasq dns({"tunnel.test/10.1.2.3"});
  ASSERT_TRUE(dns.ready()) << dns.output();
  map_.add({"198.18.0.53", 53}, {"127.0.0.1", dns.port()});
  start(false);  // UDP not relayed: DNS gets the truncated answer
  auto r = ns_->run({"dig", "@198.18.0.53", "tunnel.test", "A", "+time=5", "+tries=1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(";; Truncated, retrying in TCP mode."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("tunnel.test.\t\t0\tIN\tA\t10.1.2.3"), std::string::npos) << r.output;
  // Other UDP is refused while on the fallback.
  auto other = ns_->run({"dig", "@198.18.0.53", "-p", "5353", "+notcp", "tunnel.test", "+time=1", "+tries=1"});
  EXPECT_NE(other.status, 0) << other.output;
}

TEST_P(TunnelNetns, DigAndUdpEchoOverTheRelayedPath) {
  need({"dnsmasq", "dig", "python3"});
  lumarin::testing::Dnsmasq dns({"tunnel.test/10.1.2.3"});
  ASSERT_TRUE(dns.ready()) << dns.output();
  map_.add({"198.18.0.53", 53}, {"127.0.0.1", dns.port()});
  lumarin::testing::UdpEcho echo;
  start(true);  // no verdict source: the DNS hold is released at once
  auto r = ns_->run({"dig", "@198.18.0.53", "+notcp", "tunnel.test", "A", "+time=5", "+tries=2"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Truncated"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("tunnel.test.\t\t0\tIN\tA\t10.1.2.3"), std::string::npos) << r.output;

  std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.settimeout(5)\n"
      "for i in range(3):\n"
      "    s.sendto(b'ping-%d' % i, ('198.18.0.1', int(sys.argv[1])))\n"
      "    data, addr = s.recvfrom(2048)\n"
      "    print(data.decode(), addr[0], addr[1])\n"
      "v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
      "v6.settimeout(5)\n"
      "v6.connect(('2001:db8::1', int(sys.argv[1])))\n"
      "v6.send(b'ping')\n"
      "try:\n"
      "    v6.recv(2048)\n"
      "except ConnectionRefusedError:\n"
      "    print('ipv6 refused')\n";
  std::string p = std::to_string(echo.address().port);
  auto e = ns_->run({"python3", "-c", script, p});
  EXPECT_EQ(e.status, 0) << e.output;
  EXPECT_EQ(e.output,
            "ping-0 198.18.0.1 " + p + "\nping-1 198.18.0.1 " + p + "\nping-2 198.18.0.1 " + p + "\nipv6 refused\n");
}

// iperf3 for a few seconds against a server on loopback; bits/s received,
// or 0 with the reason.
double iperf(NetnsTun* ns, int streams, bool reverse, std::string* why) {
  uint16_t port = lumarin::testing::freeTcpPort();
  TempDir dir;
  Child server = Child::start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)}, dir.file("server.log"));
  if (!lumarin::testing::waitTcpPort(port)) {
    *why = "iperf3 server did not start";
    return 0;
  }
  std::vector<std::string> argv = {
      "iperf3", "-c", "198.18.0.1", "-p", std::to_string(port), "-t", "3", "-P", std::to_string(streams), "-J"};
  if (reverse) argv.push_back("-R");
  auto r = ns->run(argv, std::chrono::seconds(60));
  // Parsing without exceptions turns bad output into a discarded value, which is checked just
  // below.
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (r.status != 0 || j.is_discarded() || !j["end"]["sum_received"].is_object()) {
    *why = r.output.substr(0, 2000);
    return 0;
  }
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

TEST_P(TunnelNetns, Iperf) {
  need({"iperf3"});
  start(true);
  // Four runs: 1 and 8 streams, each as upload and as download.
  for (int streams : {1, 8}) {
    for (bool reverse : {false, true}) {
      std::string why;
      double bps = iperf(ns_.get(), streams, reverse, &why);
      EXPECT_GT(bps, 0) << streams << " stream(s), " << (reverse ? "download" : "upload") << ": " << why;
      // Bits per second divided by 1e6: for example 940000000 is printed as "940 Mbit/s".
      std::printf("iperf3 %s, %d stream(s), %s: %.0f Mbit/s\n", GetParam() == Path::Direct ? "direct" : "ss", streams,
                  reverse ? "download (server to app)" : "upload (app to server)", bps / 1e6);
    }
  }
}

// The name generator gives the instances readable suffixes, Direct and Shadowsocks, instead of
// numeric indices.
INSTANTIATE_TEST_SUITE_P(Paths, TunnelNetns, ::testing::Values(Path::Direct, Path::Shadowsocks),
                         [](const ::testing::TestParamInfo<Path>& i) {
                           return i.param == Path::Direct ? std::string("Direct") : std::string("Shadowsocks");
                         });

}  // namespace
}  // namespace lumarin::tun2socks
