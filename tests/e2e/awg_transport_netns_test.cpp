// The `awg` transport against Debian's wireguard-go in a network namespace:
// the transport-pair sub-parser builds the device and its stack from an
// `awg` document, and its connections reach servers behind the peer
// (socat echo and byte counter, dnsmasq, nginx answering DNS over HTTPS, the
// lab's UDP echo), all on the tunnel's 10.66.0.0/24.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/platform_flags.h"
#include "base/route_log.h"
#include "base/tls.h"
#include "configyaml/yaml_reader.h"
#include "engines/awg/uapi.h"
#include "lumarin/config/awg/awg_stream_conn.h"
#include "lumarin/config/awg/awg_transport_install.h"
#include "lumarin/config/reconnect/doh_resolve.h"
#include "lumarin/config/supervise/core_slots.h"
#include "lumarin/config/supervise/live_transport.h"
#include "support/awg_lab.h"
#include "support/nginx.h"
#include "support/servers.h"

namespace lumarin::testing {
namespace {

using namespace std::chrono_literals;
using config::AWGTransport;

constexpr const char* kPeer = "10.66.0.1";
constexpr uint16_t kEcho = 9000;    // echoes
constexpr uint16_t kCount = 9001;   // answers with the number of bytes it read
constexpr uint16_t kClosed = 9009;  // nothing listens
constexpr uint16_t kDeaf = 9003;    // accepts and never reads

const char* kDeafScript =
    "import socket,time\n"
    "s=socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,65536)\n"
    "s.bind(('10.66.0.1',9003))\n"
    "s.listen(8)\n"
    "held=[]\n"
    "while True:\n"
    "  c,_=s.accept()\n"
    "  held.append(c)\n";

struct Suite {
  std::unique_ptr<AwgLab> lab;
  TempDir dir;
  std::unique_ptr<Nginx> doh;
  std::string skip;

  Suite() {
    for (const char* prog : {"socat", "dnsmasq", "nginx"})
      if (!haveProgram(prog)) {
        skip = std::string(prog) + " is not installed";
        return;
      }
    auto l = AwgLab::create({});
    if (!l) {
      skip = l.error();
      return;
    }
    lab = std::move(*l);
    if (lab->configurePeer("") != 0) {
      skip = "the peer refused its settings";
      return;
    }
    NetnsPair& ns = lab->ns();
    ns.spawn(ns.b(), {"socat", "TCP4-LISTEN:9000,bind=10.66.0.1,reuseaddr,fork", "EXEC:cat"}, dir.file("echo.log"));
    ns.spawn(ns.b(), {"python3", "-c", kDeafScript}, dir.file("deaf.log"));
    ns.spawn(ns.b(), {"socat", "-t", "30", "TCP4-LISTEN:9001,bind=10.66.0.1,reuseaddr,fork", "SYSTEM:wc -c"},
             dir.file("count.log"));
    ns.spawn(ns.b(),
             {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
              "--listen-address=10.66.0.1", "--bind-interfaces", "--port=53", "--user=root",
              "--pid-file=" + dir.file("dnsmasq.pid"), "--address=/echo.test/10.66.0.1",
              "--address=/closed.test/10.66.0.1", "--address=/v6only.test/fd00::1"},
             dir.file("dnsmasq.log"));
    const TestCA& ca = TestCA::get();
    testing::writeFile(dir.file("doh.bin"), dnsAAnswer("doh.test", {10, 66, 0, 1}));
    doh = std::make_unique<Nginx>(dir,
                                  "  server {\n    listen 10.66.0.1:443 ssl;\n    ssl_certificate " +
                                      ca.serverCertFile + ";\n    ssl_certificate_key " + ca.serverKeyFile +
                                      ";\n    access_log " + dir.file("doh-access.log") +
                                      ";\n    location = /dns-query {\n      default_type application/dns-message;\n"
                                      "      alias " +
                                      dir.file("doh.bin") + ";\n    }\n  }\n",
                                  std::vector<std::pair<std::string, uint16_t>>{},
                                  std::vector<std::string>{"ip", "netns", "exec", ns.b()});
    for (uint16_t port : {kEcho, kCount, kDeaf, uint16_t(53), uint16_t(443)})
      if (!ns.waitTcp(ns.b(), kPeer, port)) {
        skip = "a server behind the peer did not start (port " + std::to_string(port) + ")";
        return;
      }
    if (Error e = addTrustedCertificatesPEM(ca.caPem)) skip = e.text();
  }

  // The transport's configuration for this lab.
  std::string document(const std::string& extra = "") const {
    nlohmann::json peer = {{"publicKey", awg::hexKey(lab->peerPublic())},
                           {"endpoint", "10.77.0.1:" + std::to_string(lab->peerPort())},
                           {"allowedIps", {"10.66.0.0/24"}}};
    nlohmann::json doc = {{"privateKey", awg::hexKey(lab->ourPrivate())},
                          {"address", {"10.66.0.2/32"}},
                          {"dns", {kPeer}},
                          {"rekeyTimeout", "1"},
                          {"peers", {peer}}};
    if (!extra.empty()) doc.update(nlohmann::json::parse(extra));
    return doc.dump();
  }
};

Suite* suite = nullptr;

class AwgTransportNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite = new Suite(); }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->skip.empty()) GTEST_SKIP() << suite->skip;
    clearRouteLogBufferForTests();
    setPreTunnelDoHResolvers({{kPeer, "localhost"}});
  }
  void TearDown() override {
    setNativeDesktop(false);
    if (transport_) blockOn(transport_->shutdown());
    pair_.reset();
    transport_.reset();
    config::closeAbandonedInstance();
    config::reuseClear();
    config::clearLiveTransport();
    blockOn(config::drainInstanceCloses());
    Runtime::get().resetForTests();
  }

  // Builds the transport from the lab's document (with extra keys).
  void build(const std::string& extra = "") {
    auto node = configyaml::ParseConfigYAML(suite->document(extra));
    ASSERT_TRUE(node);
    auto pair = blockOn(config::parseAWGTransport({}, *node, {}));
    ASSERT_TRUE(pair) << pair.error().text() << "\n" << routeLogBuffer();
    pair_ = *pair;
    transport_ = std::dynamic_pointer_cast<AWGTransport>(config::liveTransport());
    ASSERT_TRUE(transport_);
  }

  Result<StreamConnPtr> dial(const std::string& address) { return blockOn(pair_->dialStream({}, address)); }

  // Sends payload to the echo while reading it back.
  static Task<std::pair<Error, Result<std::vector<uint8_t>>>> exchange(StreamConn* c, std::vector<uint8_t> payload) {
    using namespace boost::asio::experimental::awaitable_operators;
    size_t n = payload.size();
    auto [w, r] = co_await (writeAll(c, payload) && readExactly(c, n));
    co_return std::make_pair(w, std::move(r));
  }
  void echo(StreamConn& c, const std::vector<uint8_t>& payload) {
    auto [w, back] = blockOn(exchange(&c, payload));
    ASSERT_FALSE(w) << w.text();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == payload);
  }

  TransportPairPtr pair_;
  std::shared_ptr<AWGTransport> transport_;
};

TEST_F(AwgTransportNetns, BuildsShakesHandsAndCarriesTcpByteForByte) {
  build();
  std::string log = routeLogBuffer();
  EXPECT_NE(log.find("━━━━━ VPN route selection ━━━━━"), std::string::npos) << log;
  EXPECT_NE(log.find("✓ Connected via: AmneziaWG 3.0 → 10.77.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("[awg] peer("), std::string::npos) << log;
  EXPECT_EQ(log.find("no peer handshake within"), std::string::npos) << log;
  EXPECT_EQ(pair_->streamDialer->info.connType, ConnType::Tunneled);
  EXPECT_EQ(pair_->streamDialer->info.firstHop, "10.77.0.1:" + std::to_string(suite->lab->peerPort()));

  auto c = dial("10.66.0.1:9000");
  ASSERT_TRUE(c) << c.error().text();
  echo(**c, pattern(1 << 20, 5));
  EXPECT_EQ(transport_->flows()->flows(), 1);
  (*c)->close();
  EXPECT_EQ(transport_->flows()->flows(), 0);
}

TEST_F(AwgTransportNetns, HalfClosedConnectionsDrainTheirLastBytesBeforeTheyGo) {
  build();
  const size_t n = 2 << 20;
  auto c = dial("10.66.0.1:9001");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_FALSE(blockOn(writeAll(c->get(), pattern(n, 9))));
  ASSERT_FALSE(blockOn((*c)->closeWrite()));
  auto answer = blockOn(readToEof(c->get()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->begin(), answer->end()), std::to_string(n) + "\n");
  // Both half-closes: the connection drains and is released by itself.
  ASSERT_FALSE((*c)->closeRead());
  auto* conn = dynamic_cast<config::AWGStreamConn*>(c->get());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(blockOn(conn->waitDrained(Runtime::get().clock().now() + 5s)));
  EXPECT_EQ(transport_->flows()->flows(), 0);
}

TEST_F(AwgTransportNetns, NamesResolveInsideTheTunnelAndAFailedDialEvictsThem) {
  build();
  auto c = dial("echo.test:9000");
  ASSERT_TRUE(c) << c.error().text();
  echo(**c, pattern(1000, 1));
  EXPECT_EQ(config::awgNameCacheGet("echo.test"), "10.66.0.1");

  auto refused = dial("closed.test:9009");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(config::awgNameCacheGet("closed.test")) << "a failed dial evicts the name";
  EXPECT_NE(routeLogBuffer().find("[awg] dial failed: "), std::string::npos) << routeLogBuffer();

  struct Bad {
    const char* address;
    const char* error;
  } bad[] = {
      {"echo.test:0", "awg: invalid port in \"echo.test:0\""},
      {"echo.test:65536", "awg: invalid port in \"echo.test:65536\""},
      {"echo.test", "awg: invalid address \"echo.test\": address echo.test: missing port in address"},
  };
  for (const Bad& b : bad) {
    auto r = dial(b.address);
    ASSERT_FALSE(r) << b.address;
    EXPECT_EQ(r.error().text(), b.error);
  }
  // A name with only an IPv6 answer does not fit an IPv4-only tunnel, and
  // DNS over HTTPS does not know it either.
  auto v6 = dial("v6only.test:80");
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().text().starts_with("awg: cannot resolve \"v6only.test\" in-tunnel: ")) << v6.error().text();
}

TEST_F(AwgTransportNetns, WhenTheTunnelsDnsFailsDnsOverHttpsRidesTheTunnel) {
  build();
  auto c = dial("doh.test:9000");
  ASSERT_TRUE(c) << c.error().text() << routeLogBuffer();
  echo(**c, pattern(100, 3));
  EXPECT_NE(routeLogBuffer().find("[awg] in-tunnel DNS did not answer for doh.test — resolving in-core names via DoH "
                                  "instead (traffic still rides the tunnel)"),
            std::string::npos)
      << routeLogBuffer();
  // The DoH server saw the query come from the tunnel's own address.
  std::string access = readFile(suite->dir.file("doh-access.log"));
  EXPECT_NE(access.find("10.66.0.2 "), std::string::npos) << access;
  EXPECT_NE(access.find("GET /dns-query?dns="), std::string::npos) << access;
}

TEST_F(AwgTransportNetns, DatagramsRideTheTunnelAndOnlyItsFamilies) {
  build();
  auto pc = blockOn(pair_->listenPacket({}));
  ASSERT_TRUE(pc) << pc.error().text();
  EXPECT_EQ((*pc)->localAddr().host, "10.66.0.2");
  std::string msg = "hello through the tunnel";
  HostPort echo{kPeer, 7777};
  auto w = blockOn((*pc)->writeTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), echo));
  ASSERT_TRUE(w) << w.error().text();
  (*pc)->setReadDeadline(Runtime::get().clock().now() + 5s);
  std::vector<uint8_t> buf(2048);
  auto r = blockOn((*pc)->readFrom(buf));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r->first)), msg);
  EXPECT_EQ(r->second, echo);

  HostPort v6{"fd00::1", 53};
  auto refused = blockOn((*pc)->writeTo(std::span<const uint8_t>(buf.data(), 1), v6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "awg: no IPv6 address on the tunnel for [fd00::1]:53");
  (*pc)->close();
}

TEST_F(AwgTransportNetns, SeventeenFlowsCapTheBuffersAndSixteenLiftTheCap) {
  build();
  std::vector<StreamConnPtr> conns;
  for (int i = 0; i < 17; ++i) {
    auto c = dial("10.66.0.1:9000");
    ASSERT_TRUE(c) << i << ": " << c.error().text();
    conns.push_back(std::move(*c));
  }
  auto stack = transport_->device()->stack();
  EXPECT_EQ(stack->tcpBufferBounds().max, 128u * 1024);
  std::string log = routeLogBuffer();
  EXPECT_NE(log.find("[awg] 17 flows open → per-connection buffer cap 128 KiB (logged once per session)"),
            std::string::npos)
      << log;
  echo(*conns[16], pattern(1 << 20, 17));
  conns.pop_back();  // destroyed: closed
  EXPECT_EQ(transport_->flows()->flows(), 16);
  EXPECT_EQ(stack->tcpBufferBounds().max, 512u * 1024);
  auto again = dial("10.66.0.1:9000");
  ASSERT_TRUE(again);
  EXPECT_EQ(stack->tcpBufferBounds().max, 128u * 1024);
  conns.clear();
  log = routeLogBuffer();
  size_t first = log.find("flows open → per-connection buffer cap");
  EXPECT_EQ(log.find("flows open → per-connection buffer cap", first + 1), std::string::npos) << "logged once";
}

TEST_F(AwgTransportNetns, APeerThatStopsReadingIsLetGoThirtySecondsAfterItsLastAcknowledgement) {
  build();
  auto c = dial("10.66.0.1:9003");
  ASSERT_TRUE(c) << c.error().text();
  // Fill the peer's window and our send buffer; the write gives up at its
  // deadline, the data stays queued.
  (*c)->setWriteDeadline(Runtime::get().clock().now() + 3s);
  EXPECT_TRUE(blockOn(writeAll(c->get(), pattern(4 << 20, 8))));
  (*c)->setWriteDeadline(std::nullopt);
  (void)blockOn((*c)->closeWrite());
  ASSERT_FALSE((*c)->closeRead());
  auto* conn = dynamic_cast<config::AWGStreamConn*>(c->get());
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(blockOn(conn->waitDrained(Runtime::get().clock().now() + 45s)));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
  EXPECT_EQ(transport_->flows()->flows(), 0);
}

TEST_F(AwgTransportNetns, TheSameConfigurationAgainRidesTheRunningDeviceInTheHostProcess) {
  setNativeDesktop(true);
  build();
  auto device = transport_->device();
  auto node = configyaml::ParseConfigYAML(suite->document());
  clearRouteLogBufferForTests();
  auto again = blockOn(config::parseAWGTransport({}, *node, {}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(routeLogBuffer().find("VPN route selection"), std::string::npos) << "nothing was built";
  EXPECT_EQ(config::liveTransport(), transport_);
  EXPECT_EQ(transport_->device(), device);
  auto c = blockOn((*again)->dialStream({}, "10.66.0.1:9000"));
  ASSERT_TRUE(c) << c.error().text();
  echo(**c, pattern(1000, 9));
  // Other settings are a new device.
  auto other = configyaml::ParseConfigYAML(suite->document(R"({"rekeyTimeout": "2"})"));
  ASSERT_TRUE(blockOn(config::parseAWGTransport({}, *other, {})));
  EXPECT_NE(routeLogBuffer().find("VPN route selection"), std::string::npos);
  auto next = std::dynamic_pointer_cast<AWGTransport>(config::liveTransport());
  ASSERT_TRUE(next);
  EXPECT_NE(next->device(), device);
  blockOn(next->shutdown());
}

TEST_F(AwgTransportNetns, RebuildSwapsTheDeviceAndAStaleEpochAbortsIt) {
  build();
  auto before = transport_->device();
  uint64_t epoch = config::currentConnEpoch();
  ASSERT_TRUE(blockOn(transport_->rebuild("", epoch))) << routeLogBuffer();
  EXPECT_NE(transport_->device(), before);
  EXPECT_EQ(config::retainedInstance(), transport_->liveInstance());
  auto c = dial("10.66.0.1:9000");
  ASSERT_TRUE(c) << c.error().text();
  echo(**c, pattern(4096, 2));

  // A fresh configuration that does not parse: the same one is re-dialled.
  clearRouteLogBufferForTests();
  EXPECT_TRUE(blockOn(transport_->rebuild(R"({"privateKey": "x"})", epoch)));
  EXPECT_NE(routeLogBuffer().find("[reconnect] fresh awg config rejected (awg privateKey: not a 32-byte key in base64 "
                                  "or hex) → re-dialing the SAME config"),
            std::string::npos)
      << routeLogBuffer();

  auto current = transport_->device();
  EXPECT_FALSE(blockOn(transport_->rebuild("", epoch - 1)));
  EXPECT_EQ(transport_->device(), current);
  EXPECT_NE(routeLogBuffer().find(
                "[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)"),
            std::string::npos);
}

TEST_F(AwgTransportNetns, AFreshConfigWithoutHandshakeIsParkedAndAdoptedLater) {
  build();
  uint64_t epoch = config::currentConnEpoch();
  // A fresh configuration naming a peer key that does not answer.
  std::string fresh = suite->document(R"({"peers": [{"publicKey": ")" +
                                      awg::hexKey(awg::publicKeyOf(awg::newPrivateKey())) +
                                      R"(", "endpoint": "10.77.0.1:)" + std::to_string(suite->lab->peerPort()) +
                                      R"(", "allowedIps": ["10.66.0.0/24"]}]})");
  EXPECT_FALSE(blockOn(transport_->rebuild(fresh, epoch)));
  EXPECT_TRUE(transport_->hasParked());
  EXPECT_NE(routeLogBuffer().find("[reconnect] awg device rebuilt but the peer has NOT completed a handshake within 11s"),
            std::string::npos)
      << routeLogBuffer();
  // The next rebuild goes back to the last known good one, which answers.
  EXPECT_TRUE(blockOn(transport_->rebuild("", epoch))) << routeLogBuffer();
  auto c = dial("10.66.0.1:9000");
  ASSERT_TRUE(c) << c.error().text();
  echo(**c, pattern(100, 4));
}

TEST_F(AwgTransportNetns, ThePeerRestartedByPidIsReachedAgainThroughTheHandshake) {
  build(R"({"keepaliveTimeout": "1"})");
  auto c = dial("10.66.0.1:9000");
  ASSERT_TRUE(c);
  echo(**c, pattern(100, 6));
  pid_t old = suite->lab->peerPid();
  ASSERT_TRUE(suite->lab->startPeer());
  EXPECT_NE(suite->lab->peerPid(), old);
  ASSERT_EQ(suite->lab->configurePeer(""), 0);
  for (uint16_t port : {kEcho, kCount, uint16_t(53), uint16_t(443)})
    ASSERT_TRUE(suite->lab->ns().waitTcp(suite->lab->ns().b(), kPeer, port)) << port;
  // The old session is gone on the peer's side; the device notices the
  // silence and shakes hands again, and new dials get through.
  auto again = blockOn(pair_->dialStream({}, "10.66.0.1:9000"));
  ASSERT_TRUE(again) << again.error().text() << routeLogBuffer();
  echo(**again, pattern(100, 7));
}

TEST_F(AwgTransportNetns, ASilentPeersHandshakeRetriesAreFoldedIntoTheLineThatSaysItAnsweredAgain) {
  build(R"({"keepaliveTimeout": "1"})");
  auto c = dial("10.66.0.1:9000");
  ASSERT_TRUE(c) << c.error().text();
  echo(**c, pattern(100, 9));
  // The peer goes silent; a datagram into the silence makes the device give
  // up on the session and retry its handshake every second.
  suite->lab->stopPeer();
  auto pc = blockOn(pair_->listenPacket({}));
  ASSERT_TRUE(pc) << pc.error().text();
  std::string msg = "anyone there?";
  auto w = blockOn(
      (*pc)->writeTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), {kPeer, 7777}));
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(waitRouteLogBuffer("retrying (try", 20s)) << routeLogBuffer();
  // Back again: the next retry completes, and the one line that says so
  // carries the count of the retries the log held back.
  ASSERT_TRUE(suite->lab->startPeer());
  ASSERT_EQ(suite->lab->configurePeer(""), 0);
  ASSERT_TRUE(waitRouteLogBuffer(" (handshake completed after ", 20s)) << routeLogBuffer();
  std::string log = routeLogBuffer();
  size_t retry = log.find("retrying (try");
  EXPECT_EQ(log.find("retrying (try", retry + 1), std::string::npos) << "one retry line within 30 s:\n" << log;
  EXPECT_EQ(log.find("Sending handshake initiation", log.find("Sending handshake initiation") + 1), std::string::npos)
      << "the initiation is said once:\n" << log;
  (*pc)->close();
  for (uint16_t port : {kEcho, kCount, uint16_t(53), uint16_t(443)})
    ASSERT_TRUE(suite->lab->ns().waitTcp(suite->lab->ns().b(), kPeer, port)) << port;
  auto again = dial("10.66.0.1:9000");
  ASSERT_TRUE(again) << again.error().text() << routeLogBuffer();
  echo(**again, pattern(100, 10));
}

// The value of a key in a UAPI "get" text, or empty.
std::string uapiValue(const std::string& get, const std::string& key) {
  size_t at = get.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return get.substr(at, get.find('\n', at) - at);
}

TEST_F(AwgTransportNetns, GarbageAndReplayedDatagramsChangeNothing) {
  build();
  auto c = dial("10.66.0.1:9000");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(suite->lab->startCapture());
  echo(**c, pattern(64 << 10, 11));
  auto fromPeer = [&] {
    size_t n = 0;
    for (const auto& d : suite->lab->captured()) n += !d.toPeer && !d.payload.empty();
    return n;
  };
  EXPECT_TRUE(testing::waitUntil([&] { return fromPeer() > 10; })) << "the capture holds " << fromPeer();
  auto seen = suite->lab->stopCapture();
  std::string before = transport_->device()->ipcGet();
  std::string port = uapiValue(before, "listen_port"), endpoint = uapiValue(before, "endpoint");
  ASSERT_FALSE(port.empty()) << before;
  ASSERT_FALSE(endpoint.empty()) << before;
  const uint64_t inBefore = transport_->device()->stats().datagramsIn;

  // From another port of the peer's host: every datagram the peer sent us,
  // again and with its last byte flipped, and datagrams of random bytes
  // (some with a message type in front), all to our device's port.
  std::string blob;
  size_t replays = 0;
  for (const auto& d : seen) {
    if (d.toPeer || d.payload.empty()) continue;
    for (bool flip : {false, true}) {
      std::vector<uint8_t> p = d.payload;
      if (flip) p.back() ^= 0x5a;
      uint16_t n = uint16_t(p.size());
      blob.push_back(char(n >> 8));
      blob.push_back(char(n & 0xff));
      blob.append(p.begin(), p.end());
    }
    ++replays;
  }
  ASSERT_GT(replays, 10u);
  testing::writeFile(suite->dir.file("hostile.bin"), blob);
  std::string script =
      "import os,random,socket,struct,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "to=('10.77.0.2'," + port + ")\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "i=0\n"
      "while i<len(b):\n"
      "  n=struct.unpack('>H',b[i:i+2])[0]; s.sendto(b[i+2:i+2+n],to); i+=2+n\n"
      "r=random.Random(18)\n"
      "for k in range(600):\n"
      "  p=bytes(r.randrange(256) for _ in range(r.randrange(0,1400)))\n"
      "  if k%2: p=bytes([1+k%4,0,0,0])+p\n"
      "  s.sendto(p,to)\n";
  Ran sent = runProgram({"ip", "netns", "exec", suite->lab->ns().b(), "python3", "-c", script,
                         suite->dir.file("hostile.bin")});
  ASSERT_EQ(sent.status, 0) << sent.output;
  // The flow goes on byte for byte. The peer's answers reach the device's
  // one socket after the datagrams sent before them, so once the echo is
  // back the device has read those too (at least most of them: UDP may drop
  // a few).
  echo(**c, pattern(64 << 10, 12));
  EXPECT_GE(transport_->device()->stats().datagramsIn - inBefore, replays + 300);
  // The peer's endpoint did not move to the sender's port, and new flows get
  // through.
  EXPECT_EQ(uapiValue(transport_->device()->ipcGet(), "endpoint"), endpoint);
  auto again = dial("10.66.0.1:9001");
  ASSERT_TRUE(again) << again.error().text();
  auto w = blockOn(writeAll(again->get(), pattern(1000, 13)));
  ASSERT_FALSE(w) << w.text();
  ASSERT_FALSE(blockOn((*again)->closeWrite()));
  auto answer = blockOn(readToEof(again->get()));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(std::string(answer->begin(), answer->end()), "1000\n");
}

}  // namespace
}  // namespace lumarin::testing
