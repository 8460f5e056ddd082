// The singbox engine against real servers on loopback: v2ray (Trojan over
// TLS, WebSocket and HTTP/2, Shadowsocks, SOCKS5, HTTP), ss-server, trojan,
// microsocks, tinyproxy and dnsmasq; a loopback 204 server as the URL-test
// target, and delay relays that make some members slower than others.
//
// Every outbound type carries a connection byte for byte and half-closes;
// a URL-test group over v2ray, ss-server and trojan picks the fastest,
// leaves a member killed by process id and takes it back when it restarts;
// detours chain; UDP reaches dnsmasq; the deferred header, the zero-length
// write and the carrier socket behave as the engine promises.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "base/format.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/singbox/dns_message.h"
#include "engines/singbox/groups.h"
#include "engines/singbox/instance.h"
#include "engines/singbox/options_loader.h"
#include "integration/proxy_peers.h"
#include "integration/ss_server.h"
#include "support/dnsmasq.h"
#include "support/http204.h"
#include "support/servers.h"

namespace lumarin::singbox {
namespace {

namespace t = lumarin::testing;
using namespace std::chrono_literals;
using t::pattern;
using t::readExactly;
using t::readToEof;
using t::writeAll;

// The shared secret for every authenticated peer here: the v2ray Trojan clients, Shadowsocks
// inbound and SOCKS and HTTP accounts, trojan-gfw, ss-server and tinyproxy all receive it, and so
// does each outbound built below. Server and client agree only because both read this one
// constant.
constexpr const char* kPassword = "engine-password";
constexpr const char* kUser = "engine";
// The cipher ss-server is started with and ssOut's default. The v2ray Shadowsocks inbound uses
// aes-256-gcm instead, so outbounds aimed at it pass that method explicitly.
constexpr const char* kSsMethod = "chacha20-ietf-poly1305";
// The only client id of both the VLESS and the VMess inbounds, and the uuid every vless and vmess
// outbound sends.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// VLESS over TLS and over WebSocket, VMess over TCP and over WebSocket
// with TLS.
std::string v2rayVxInbounds(uint16_t vlessTls, uint16_t vlessWs, uint16_t vmess, uint16_t vmessWss) {
  // Each settings fragment is built once and spliced into two inbounds. The result is a bare
  // comma-joined list of inbound objects with no brackets and no trailing comma, which is why
  // Peers puts an explicit "," between this and v2rayInbounds.
  std::string vless = format(R"("protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"})", kUuid);
  std::string vm = format(R"("protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]})", kUuid);
  // Only VLESS over TCP and VMess over WebSocket get TLS, both offering http/1.1. The VLESS
  // WebSocket and plain VMess inbounds are cleartext, matching the outbounds below that leave
  // tlsJson out.
  return format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":%s}},)",
                vlessTls, vless, t::v2rayTlsSettings({"http/1.1"})) +
         format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","wsSettings":{"path":"/vl"}}},)",
                vlessWs, vless) +
         format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"tcp"}},)", vmess, vm) +
         format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","security":"tls","tlsSettings":%s,"wsSettings":{"path":"/vm"}}})",
                vmessWss, vm, t::v2rayTlsSettings({"http/1.1"}));
}

// Returns a JSON member, not an object, so callers splice it after a comma inside an outbound. It
// carries exactly one ALPN protocol: h2 for the HTTP/2 transport and http/1.1 elsewhere, the same
// values the v2ray inbounds offer.
std::string tlsJson(const char* alpn) {
  return format(R"("tls": {"enabled": true, "server_name": "localhost", "alpn": [%q]})", alpn);
}

// v2ray's inbounds for one set of ports.
std::string v2rayInbounds(uint16_t trojanTls, uint16_t trojanWs, uint16_t trojanH2, uint16_t ss, uint16_t socks,
                          uint16_t http) {
  // One Trojan client setting shared by three inbounds: TLS over TCP, cleartext WebSocket at /ws,
  // and HTTP/2 over TLS at /h2 with host localhost. The outbounds must name the same path and
  // host. format fills the ports positionally, so argument order must follow the template order.
  std::string trojan = format(R"("protocol":"trojan","settings":{"clients":[{"password":%q}]})", kPassword);
  return format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":%s}},)",
                trojanTls, trojan, t::v2rayTlsSettings({"http/1.1"})) +
         format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}},)",
                trojanWs, trojan) +
         format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"http","security":"tls","tlsSettings":%s,"httpSettings":{"host":["localhost"],"path":"/h2"}}},)",
                trojanH2, trojan, t::v2rayTlsSettings({"h2"})) +
         format(R"({"listen":"127.0.0.1","port":%d,"protocol":"shadowsocks","settings":{"method":"aes-256-gcm","password":%q,"network":"tcp,udp"}},)",
                ss, kPassword) +
         format(R"({"listen":"127.0.0.1","port":%d,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":%q,"pass":%q}],"udp":true,"ip":"127.0.0.1"}},)",
                socks, kUser, kPassword) +
         format(R"({"listen":"127.0.0.1","port":%d,"protocol":"http","settings":{"accounts":[{"user":%q,"pass":%q}]}})", http,
                kUser, kPassword);
}

// The servers every test shares, started once.
struct Peers {
  // Ports are looked up by name and allocated lazily by p(). A name yields the same port on every
  // call, so the constructor and each test can ask for "trojan tls" separately and still agree.
  std::map<std::string, uint16_t> ports;
  std::unique_ptr<t::ConfiguredServer> v2ray, trojan, microsocks, tinyproxy;
  std::unique_ptr<t::SsServer> ss;
  std::unique_ptr<t::Dnsmasq> dns;
  std::unique_ptr<t::TcpEcho> echo, banner, fallback;

  // emplace inserts only when the name is new, and only then is the 0 placeholder replaced by a
  // free port. For example, the first p("socks") probes for a port, and every later call returns
  // that stored value without probing again.
  uint16_t p(const std::string& name) {
    auto [it, fresh] = ports.emplace(name, 0);
    if (fresh) it->second = t::freeTcpPort();
    return it->second;
  }

  Peers() {
    ::signal(SIGPIPE, SIG_IGN);
    // Obtained before any TLS-serving peer starts. SetUp later reads caPem from this same object.
    t::TestCA::get();
    echo = std::make_unique<t::TcpEcho>();
    // These two speak as soon as a client connects. The banner feeds the deferred-header test, and
    // the fallback is handed to trojan-gfw as its fallback port.
    banner = std::make_unique<t::TcpEcho>("* OK IMAP4rev1 ready\r\n");
    fallback = std::make_unique<t::TcpEcho>("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    // Each peer starts only if its program is installed. A missing one leaves a null pointer,
    // which ready() then reports in every test's SetUp rather than the constructor throwing. One
    // v2ray process carries all ten inbounds, and its port list repeats the same names, so p()
    // returns exactly the ports those inbounds listen on.
    if (t::haveProgram("v2ray"))
      v2ray = t::startV2ray(v2rayInbounds(p("trojan tls"), p("trojan ws"), p("trojan h2"), p("v2ray ss"), p("socks"), p("http")) +
                                "," + v2rayVxInbounds(p("vless tls"), p("vless ws"), p("vmess"), p("vmess wss")),
                            {p("trojan tls"), p("trojan ws"), p("trojan h2"), p("v2ray ss"), p("socks"), p("http"),
                             p("vless tls"), p("vless ws"), p("vmess"), p("vmess wss")});
    if (t::haveProgram("trojan")) trojan = t::startTrojan(p("trojan-gfw"), kPassword, fallback->port());
    if (t::haveProgram("microsocks")) microsocks = t::startMicrosocks(p("microsocks"), "", "");
    if (t::haveProgram("tinyproxy")) tinyproxy = t::startTinyproxy(p("tinyproxy"), kUser, kPassword);
    if (t::haveProgram("ss-server")) ss = std::make_unique<t::SsServer>(kSsMethod, kPassword);
    if (t::haveProgram("dnsmasq")) dns = std::make_unique<t::Dnsmasq>(std::vector<std::string>{"tunnel.test/10.1.2.3"});
  }
  // Stops at the first peer that is null or not ready, fills why and returns false. The four
  // configured servers share one message, so the log of each server is where to tell which one
  // failed.
  bool ready(std::string* why) const {
    for (auto* s : {v2ray.get(), trojan.get(), microsocks.get(), tinyproxy.get()})
      if (!s || !s->ready()) {
        *why = "a proxy server is missing or did not start (scripts/setup installs them)";
        return false;
      }
    if (!ss || !ss->ready() || !dns || !dns->ready()) {
      *why = "ss-server or dnsmasq is missing or did not start";
      return false;
    }
    return true;
  }

  // A function-local static, so one Peers lives across all tests. Returning a reference lets get()
  // create it on demand and lets PeersEnvironment reset it.
  static std::unique_ptr<Peers>& instance() {
    static std::unique_ptr<Peers> p;
    return p;
  }
  // Created by the first SetUp that runs, so the servers start once per process and only when a
  // test of this suite runs. Later calls reuse them.
  static Peers& get() {
    if (!instance()) instance() = std::make_unique<Peers>();
    return *instance();
  }
};

class PeersEnvironment : public ::testing::Environment {
 public:
  // Resetting destroys Peers after the last test, and with it every server object its unique_ptrs
  // own.
  void TearDown() override { Peers::instance().reset(); }
};
// Registered during static initialization, so gtest knows the environment before any test runs.
// The pointer is kept only so that this call happens.
[[maybe_unused]] const ::testing::Environment* const kPeers = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

class SingboxEngineInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A missing peer is a failure with the reason from ready(), not a skip.
    if (!Peers::get().ready(&why)) FAIL() << why;
    // The call returns an error value that is empty on success. Trusting the test CA's PEM lets
    // the TLS outbounds accept the certificates the test servers present.
    ASSERT_FALSE(proto::addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem));
  }
  void TearDown() override {
    // Every instance that make() started is closed after each test and blocks until it is done, so
    // no instance carries connections or log lines into the next test.
    for (auto& i : instances_) i->closeBlocking();
  }
  Peers& peers() { return Peers::get(); }

  // An instance over these outbounds, started.
  std::shared_ptr<Instance> make(const std::string& outbounds) {
    // The caller's text goes between the array brackets, so it must be comma-joined objects with
    // no trailing comma. Debug level is what makes the per-connection "outbound connection to"
    // lines appear, which the tests search for.
    auto o = parseOptions(R"({"log": {"level": "debug"}, "outbounds": [)" + outbounds + "]}");
    EXPECT_TRUE(o) << o.error().text();
    if (!o) return nullptr;
    InstanceDeps deps;
    // console can be called from engine threads while a test reads the log, so appends take
    // logMu_. Each line gets its own newline, which keeps the substring searches line-based.
    deps.console = [this](std::string_view l) {
      std::lock_guard lk(logMu_);
      log_ += std::string(l) + "\n";
    };
    // Failures are reported with EXPECT and the function returns nullptr, so each caller's
    // ASSERT_TRUE(inst) stops the test. start() returns an error that is empty on success.
    auto inst = Instance::create(*o, deps);
    EXPECT_TRUE(inst) << inst.error().text();
    if (!inst) return nullptr;
    EXPECT_FALSE((*inst)->start());
    // Kept so TearDown closes it even when an assertion ends the test early.
    instances_.push_back(*inst);
    return *inst;
  }
  std::string engineLog() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  // The tag is a parameter so each test can fetch this outbound with outbound(tag) or name it
  // inside a group.
  std::string trojanTls(const char* tag, uint16_t port) {
    return format(R"({"type": "trojan", "tag": %q, "server": "127.0.0.1", "server_port": %d, "password": %q, %s})", tag,
                  port, kPassword, tlsJson("http/1.1"));
  }
  std::string vlessTls(const char* tag, uint16_t port) {
    return format(R"({"type": "vless", "tag": %q, "server": "127.0.0.1", "server_port": %d, "uuid": %q, %s})", tag, port,
                  kUuid, tlsJson("http/1.1"));
  }
  // The default method matches ss-server. Pass aes-256-gcm when pointing at the v2ray Shadowsocks
  // port.
  std::string ssOut(const char* tag, uint16_t port, const char* method = kSsMethod) {
    return format(R"({"type": "shadowsocks", "tag": %q, "server": "127.0.0.1", "server_port": %d, "method": %q, "password": %q})",
                  tag, port, method, kPassword);
  }

  std::mutex logMu_;
  std::string log_;
  std::vector<std::shared_ptr<Instance>> instances_;
};

// Sends data and reads its echo at the same time, then (when the protocol
// passes a half-close on) half-closes and reads the echo's end.
Task<Result<std::vector<uint8_t>>> echoRoundTrip(OutboundPtr out, HostPort target, std::vector<uint8_t> data,
                                                 bool halfClose = true) {
  using namespace asio::experimental::awaitable_operators;
  Context ctx;
  auto c = co_await out->dial(ctx, target);
  if (!c) co_return fail(c.error());
  auto conn = std::move(*c);
  // One 30 s deadline covers the whole exchange, so a proxy that stalls fails the case instead of
  // hanging the suite.
  conn->setDeadline(Runtime::get().clock().now() + 30s);
  // The && operator runs the write and the read together and waits for both. Writing 256 KiB first
  // and reading afterwards could stall once socket buffers fill, because the echo would have
  // nowhere to send.
  auto [werr, got] = co_await (writeAll(conn.get(), data) && readExactly(conn.get(), data.size()));
  if (werr) co_return fail(errorf("write: %w", werr));
  if (!got) co_return fail(errorf("read: %w", got.error()));
  // For protocols whose half-close does not reach the target, the echo alone is checked and the
  // connection is closed outright.
  if (!halfClose) {
    conn->close();
    co_return *got;
  }
  // After closeWrite the echo server should end its own side. readToEof must then return nothing,
  // and any extra byte means data was duplicated or arrived after the echo.
  if (Error e = co_await conn->closeWrite()) co_return fail(errorf("close write: %w", e));
  auto rest = co_await readToEof(conn.get());
  conn->close();
  if (!rest) co_return fail(errorf("read after half-close: %w", rest.error()));
  if (!rest->empty()) co_return fail(errorf("%d bytes after the echo", rest->size()));
  co_return *got;
}

// Each case starts a fresh instance with a single outbound tagged t and sends 256 KiB (262144
// bytes) through it to the shared echo server.
TEST_F(SingboxEngineInterop, EveryOutboundTypeCarriesAConnectionByteForByte) {
  Peers& p = peers();
  struct Case {
    const char* name;
    std::string json;
    // VLESS has no end marker: its half-close stays with the client; v2ray
    // answers a VMess end chunk by cutting the stream without its own (an
    // abrupt end, which the protocol library's own suite checks).
    bool halfClose = true;
  };
  const std::vector<Case> cases = {
      {"trojan over TLS (v2ray)", trojanTls("t", p.p("trojan tls"))},
      {"trojan over TLS (trojan)", trojanTls("t", p.p("trojan-gfw"))},
      {"trojan over WebSocket (v2ray)",
       format(R"({"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": %d, "password": %q,
                  "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "localhost"}}})",
              p.p("trojan ws"), kPassword)},
      {"trojan over HTTP/2 (v2ray)",
       format(R"({"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": %d, "password": %q, %s,
                  "transport": {"type": "http", "host": ["localhost"], "path": "/h2"}})",
              p.p("trojan h2"), kPassword, tlsJson("h2"))},
      {"vless over TLS (v2ray)", vlessTls("t", p.p("vless tls")), false},
      {"vless over WebSocket (v2ray)",
       format(R"({"type": "vless", "tag": "t", "server": "127.0.0.1", "server_port": %d, "uuid": %q,
                  "transport": {"type": "ws", "path": "/vl"}})",
              p.p("vless ws"), kUuid),
       false},
      {"vmess (v2ray)",
       format(R"({"type": "vmess", "tag": "t", "server": "127.0.0.1", "server_port": %d, "uuid": %q, "security": "auto"})",
              p.p("vmess"), kUuid),
       false},
      {"vmess over WebSocket and TLS (v2ray)",
       format(R"({"type": "vmess", "tag": "t", "server": "127.0.0.1", "server_port": %d, "uuid": %q,
                  "security": "chacha20-poly1305", %s, "transport": {"type": "ws", "path": "/vm"}})",
              p.p("vmess wss"), kUuid, tlsJson("http/1.1")),
       false},
      {"shadowsocks (ss-server)", ssOut("t", p.ss->port())},
      {"shadowsocks (v2ray)", ssOut("t", p.p("v2ray ss"), "aes-256-gcm")},
      {"socks (v2ray)", format(R"({"type": "socks", "tag": "t", "server": "127.0.0.1", "server_port": %d,
                                   "username": %q, "password": %q})",
                               p.p("socks"), kUser, kPassword)},
      {"socks (microsocks)",
       format(R"({"type": "socks", "tag": "t", "server": "127.0.0.1", "server_port": %d})", p.p("microsocks"))},
      {"http (tinyproxy)", format(R"({"type": "http", "tag": "t", "server": "127.0.0.1", "server_port": %d,
                                      "username": %q, "password": %q})",
                                  p.p("tinyproxy"), kUser, kPassword)},
      {"http (v2ray)", format(R"({"type": "http", "tag": "t", "server": "127.0.0.1", "server_port": %d,
                                  "username": %q, "password": %q})",
                              p.p("http"), kUser, kPassword)},
      {"direct", R"({"type": "direct", "tag": "t"})"},
  };
  // The echo server is the target for every outbound. Each proxy reaches it on loopback.
  auto target = parseHostPort(p.echo->address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = make(c.json);
    ASSERT_TRUE(inst);
    auto data = pattern(256 * 1024, 7);
    auto got = blockOn(echoRoundTrip(inst->outbounds().outbound("t"), *target, data, c.halfClose));
    // On failure, the output includes the engine log and the last 40 lines of the v2ray log, since
    // v2ray serves most cases.
    ASSERT_TRUE(got) << got.error().text() << "\n" << engineLog() << "v2ray:\n" << t::lastLines(p.v2ray->log(), 40);
    EXPECT_TRUE(*got == data);
  }
  // The log accumulates across every instance in the loop. This check depends on the exact wording
  // of the trojan outbound's connection line.
  EXPECT_NE(engineLog().find("outbound/trojan[t]: outbound connection to " + p.echo->address()), std::string::npos)
      << engineLog();
}

// The transports v2ray lacks (the HTTP upgrade layer) and WebSocket early
// data, against the pinned xray-core.
TEST_F(SingboxEngineInterop, HttpUpgradeAndWebSocketEarlyDataReachXray) {
  std::string missing;
  // xrayProgram returns an empty path and fills missing with the reason when no xray-core is
  // available. The test skips rather than fails in that case.
  std::string program = t::xrayProgram(&missing);
  if (program.empty()) GTEST_SKIP() << "no xray-core peer: " << missing;
  // This xray is private to the test. Its ports are not registered in Peers.
  uint16_t upgrade = t::freeTcpPort(), early = t::freeTcpPort();
  std::string trojan = format(R"("protocol":"trojan","settings":{"clients":[{"password":%q}]})", kPassword);
  std::string vless = format(R"("protocol":"vless","settings":{"clients":[{"id":%q}],"decryption":"none"})", kUuid);
  auto xray = t::startV2ray(
      format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"/up","host":"upgrade.test"}}},)",
             upgrade, trojan) +
          format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","wsSettings":{"path":"/ed"}}})",
                 early, vless),
      {upgrade, early}, program);
  ASSERT_TRUE(xray && xray->ready()) << (xray ? xray->log() : "");
  struct Case {
    const char* name;
    std::string json;
    bool halfClose = true;
  };
  const std::vector<Case> cases = {
      // The server checks the Host it was given; the transport's host names it.
      {"trojan over HTTP upgrade",
       format(R"({"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": %d, "password": %q,
                  "transport": {"type": "httpupgrade", "host": "upgrade.test", "path": "/up"}})",
              upgrade, kPassword)},
      // The first bytes (with the VLESS header) ride in the upgrade request.
      {"vless over WebSocket with early data",
       format(R"({"type": "vless", "tag": "t", "server": "127.0.0.1", "server_port": %d, "uuid": %q,
                  "transport": {"type": "ws", "path": "/ed", "max_early_data": 2048,
                                "early_data_header_name": "Sec-WebSocket-Protocol"}})",
              early, kUuid),
       false},
  };
  auto target = parseHostPort(peers().echo->address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = make(c.json);
    ASSERT_TRUE(inst);
    // 64 KiB with a different pattern argument than the first test.
    auto data = pattern(64 * 1024, 11);
    auto got = blockOn(echoRoundTrip(inst->outbounds().outbound("t"), *target, data, c.halfClose));
    ASSERT_TRUE(got) << got.error().text() << "\n" << engineLog() << "\n" << xray->log();
    EXPECT_TRUE(*got == data);
  }
  // A wrong Host is refused by the server: the mapping above is what made it pass.
  auto inst = make(format(R"({"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": %d, "password": %q,
                              "transport": {"type": "httpupgrade", "host": "other.test", "path": "/up"}})",
                          upgrade, kPassword));
  ASSERT_TRUE(inst);
  auto got = blockOn(echoRoundTrip(inst->outbounds().outbound("t"), *target, pattern(1024, 3)));
  // Any failure counts, whether at dial, write or read, because echoRoundTrip folds every step
  // into one error.
  EXPECT_FALSE(got);
}

TEST_F(SingboxEngineInterop, URLTestGroupPicksTheFastestLeavesAKilledMemberAndTakesItBack) {
  Peers& p = peers();
  // Loopback target for the URL tests. Its request count shows that the members really fetched it.
  t::Http204 web;
  // A v2ray of this test's own (VLESS over TLS), so that it can be killed
  // and restarted.
  uint16_t tls = t::freeTcpPort();
  // Only the VLESS TLS port is fixed, so the restarted v2ray listens where the outbound points.
  // The other three inbounds get fresh ports each time because nothing here dials them.
  auto startOwnV2ray = [&] { return t::startV2ray(v2rayVxInbounds(tls, t::freeTcpPort(), t::freeTcpPort(), t::freeTcpPort()), {tls}); };
  auto v2ray = startOwnV2ray();
  ASSERT_TRUE(v2ray->ready()) << v2ray->log();
  // ss-server and trojan behind relays that hold every chunk a while.
  t::DelayRelay slowSs({"127.0.0.1", p.ss->port()}, 100ms), slowerTrojan({"127.0.0.1", p.p("trojan-gfw")}, 200ms);
  // With an interval of one hour, far longer than the test, the explicit urlTest calls drive every
  // result checked. The selector "pick" points at "auto", so realTag through it shows the group's
  // current choice.
  auto inst = make(format(R"({"type": "urltest", "tag": "auto", "outbounds": ["v2ray", "ss", "trojan"], "url": %q,
                               "interval": "1h", "tolerance": 50},
                              {"type": "selector", "tag": "pick", "outbounds": ["auto", "ss"]},)",
                          web.url()) +
                   vlessTls("v2ray", tls) + "," + ssOut("ss", slowSs.port()) + "," + trojanTls("trojan", slowerTrojan.port()));
  ASSERT_TRUE(inst);
  // The result is null if "auto" is not a URLTestGroup.
  auto g = std::dynamic_pointer_cast<URLTestGroup>(inst->outbounds().outbound("auto"));
  // The delay history the group writes. The checks below expect an entry for a member that
  // answered its last test and none for one that failed.
  auto history = inst->history();

  auto results = blockOn(g->urlTest(Context::background()));
  // Three entries means every member answered.
  ASSERT_EQ(results.size(), 3u) << engineLog();
  EXPECT_LT(results["v2ray"], results["ss"]);
  EXPECT_LT(results["ss"], results["trojan"]);
  EXPECT_EQ(g->now(), "v2ray");
  EXPECT_EQ(realTag(inst->outbounds().outbound("pick")), "v2ray");
  // At least one request per member.
  EXPECT_GE(web.requests(), 3u);

  // After the kill, the next test must fail for v2ray and drop its history entry.
  v2ray->stop();  // by process id
  blockOn(g->urlTest(Context::background()));
  EXPECT_FALSE(history->load("v2ray"));
  EXPECT_TRUE(history->load("ss"));
  // ss is now the fastest member still answering.
  EXPECT_EQ(g->now(), "ss");
  EXPECT_EQ(realTag(inst->outbounds().outbound("pick")), "ss");

  // Same tls port as before, so the unchanged outbound reaches the new process.
  v2ray = startOwnV2ray();
  ASSERT_TRUE(v2ray->ready()) << v2ray->log();
  blockOn(g->urlTest(Context::background()));
  // One successful test is enough to restore both its history entry and its place as the group's
  // choice.
  EXPECT_TRUE(history->load("v2ray"));
  EXPECT_EQ(g->now(), "v2ray");
}

TEST_F(SingboxEngineInterop, DetoursChain) {
  Peers& p = peers();
  // trojan reached through ss-server, and ss-server reached through microsocks.
  auto inst = make(format(R"({"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": %d, "password": %q,
                              %s, "detour": "ss"},)",
                          p.p("trojan-gfw"), kPassword, tlsJson("http/1.1")) +
                   format(R"({"type": "shadowsocks", "tag": "ss", "server": "127.0.0.1", "server_port": %d,
                              "method": %q, "password": %q, "detour": "socks"},)",
                          p.ss->port(), kSsMethod, kPassword) +
                   format(R"({"type": "socks", "tag": "socks", "server": "127.0.0.1", "server_port": %d})",
                          p.p("microsocks")));
  ASSERT_TRUE(inst);
  auto target = parseHostPort(p.echo->address());
  auto data = pattern(64 * 1024, 3);
  // Dialing t walks the detours: socks connects to ss-server, ss carries the trojan TLS stream,
  // and trojan reaches the echo.
  auto got = blockOn(echoRoundTrip(inst->outbounds().outbound("t"), *target, data));
  ASSERT_TRUE(got) << got.error().text() << "\n" << engineLog();
  EXPECT_TRUE(*got == data);
  // Every hop logged its own connection: the chain really went that way.
  std::string log = engineLog();
  // Each hop logs the next hop's server as its target, so these lines prove the order of the
  // chain.
  EXPECT_NE(log.find("outbound/socks[socks]: outbound connection to 127.0.0.1:" + std::to_string(p.ss->port())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("outbound/shadowsocks[ss]: outbound connection to 127.0.0.1:" + std::to_string(p.p("trojan-gfw"))),
            std::string::npos)
      << log;
  // A chain whose first hop is gone fails.
  auto broken = make(format(R"({"type": "shadowsocks", "tag": "ss", "server": "127.0.0.1", "server_port": %d,
                                "method": %q, "password": %q, "detour": "socks"},
                               {"type": "socks", "tag": "socks", "server": "127.0.0.1", "server_port": %d})",
                            p.ss->port(), kSsMethod, kPassword, t::freeTcpPort()));
  ASSERT_TRUE(broken);
  // freeTcpPort returns a port with nothing listening, so the socks hop cannot connect and the
  // dial through ss must fail.
  auto failed = blockOn(echoRoundTrip(broken->outbounds().outbound("ss"), *target, data));
  EXPECT_FALSE(failed);
}

// A DNS question through a packet connection of the outbound, answered by
// dnsmasq behind the server.
Task<Result<std::string>> askThrough(OutboundPtr out, HostPort dns) {
  Context ctx;
  // A packet connection with dns as its destination, so the outbound can set up the UDP path
  // before the first datagram.
  auto pc = co_await out->listenPacket(ctx, dns);
  if (!pc) co_return fail(pc.error());
  auto conn = std::move(*pc);
  // The 10 s deadline bounds the wait for a reply.
  conn->setDeadline(Runtime::get().clock().now() + 10s);
  // The same id 0x2a2a goes to parseAnswer, which matches the reply to this query along with the
  // name and type.
  auto q = buildQuery("tunnel.test", QueryType::A, 0x2a2a);
  if (!q) co_return fail(q.error());
  auto w = co_await conn->writeTo(*q, dns);
  if (!w) co_return fail(w.error());
  std::vector<uint8_t> buf(2048);
  // readFrom reports the byte count in first, and only that many bytes of buf are parsed.
  auto r = co_await conn->readFrom(buf);
  conn->close();
  if (!r) co_return fail(r.error());
  auto a = parseAnswer({buf.data(), r->first}, "tunnel.test", 0x2a2a, QueryType::A);
  if (!a) co_return fail(a.error());
  // dnsmasq has one record for tunnel.test, so exactly one address is expected.
  if (a->addresses.size() != 1) co_return fail(Error::make("want one address"));
  co_return a->addresses.front();
}

// Each case sends the same question through a different UDP-capable outbound. The direct case
// sends it straight to dnsmasq.
TEST_F(SingboxEngineInterop, UdpReachesDnsmasq) {
  Peers& p = peers();
  HostPort dns{"127.0.0.1", p.dns->port()};
  struct Case {
    const char* name;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"vless (v2ray)", vlessTls("u", p.p("vless tls"))},
      {"vmess (v2ray)", format(R"({"type": "vmess", "tag": "u", "server": "127.0.0.1", "server_port": %d, "uuid": %q})",
                               p.p("vmess"), kUuid)},
      {"shadowsocks (ss-server)", ssOut("u", p.ss->port())},
      {"shadowsocks (v2ray)", ssOut("u", p.p("v2ray ss"), "aes-256-gcm")},
      {"trojan (v2ray)", trojanTls("u", p.p("trojan tls"))},
      {"socks (v2ray)", format(R"({"type": "socks", "tag": "u", "server": "127.0.0.1", "server_port": %d,
                                   "username": %q, "password": %q})",
                               p.p("socks"), kUser, kPassword)},
      {"direct", R"({"type": "direct", "tag": "u"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = make(c.json);
    ASSERT_TRUE(inst);
    auto got = blockOn(askThrough(inst->outbounds().outbound("u"), dns));
    ASSERT_TRUE(got) << got.error().text() << "\n" << engineLog();
    // The address configured for tunnel.test when Peers started dnsmasq.
    EXPECT_EQ(*got, "10.1.2.3");
  }
}

// The banner server speaks first: nothing comes back until the header went
// out, which a zero-length write sends.
Task<Error> deferredHeader(OutboundPtr out, HostPort banner, bool* neededBefore, bool* neededAfter, bool* socketSeen) {
  Context ctx;
  auto c = co_await out->dial(ctx, banner);
  if (!c) co_return c.error();
  auto conn = std::move(*c);
  *neededBefore = conn->needsHandshake();
  *socketSeen = conn->tcpSocket() != nullptr;
  // This empty write is the only write before the read. If it did not flush the header, the server
  // would never connect to the banner server, and the read would hit its 10 s deadline.
  auto empty = co_await conn->write({});
  if (!empty) co_return empty.error();
  *neededAfter = conn->needsHandshake();
  conn->setReadDeadline(Runtime::get().clock().now() + 10s);
  std::string want = "* OK IMAP4rev1 ready\r\n";
  auto got = co_await readExactly(conn.get(), want.size());
  conn->close();
  if (!got) co_return got.error();
  if (std::string(got->begin(), got->end()) != want) co_return Error::make("a different banner");
  co_return Error{};
}

TEST_F(SingboxEngineInterop, DeferredHeaderGoesOutWithAZeroLengthWrite) {
  Peers& p = peers();
  auto banner = parseHostPort(p.banner->address());
  struct Case {
    const char* name;
    std::string json;
    bool defers;
  };
  // socks is expected to report no pending handshake right after dial. The other three defer until
  // the first write.
  const std::vector<Case> cases = {
      {"vless", vlessTls("o", p.p("vless tls")), true},
      {"shadowsocks", ssOut("o", p.ss->port()), true},
      {"trojan", trojanTls("o", p.p("trojan tls")), true},
      {"socks", format(R"({"type": "socks", "tag": "o", "server": "127.0.0.1", "server_port": %d})", p.p("microsocks")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = make(c.json);
    ASSERT_TRUE(inst);
    // after starts true, so EXPECT_FALSE(after) passes only if deferredHeader actually wrote it.
    bool before = false, after = true, socket = false;
    Error e = blockOn(deferredHeader(inst->outbounds().outbound("o"), *banner, &before, &after, &socket));
    ASSERT_FALSE(e) << e.text() << "\n" << engineLog();
    EXPECT_EQ(before, c.defers);
    EXPECT_FALSE(after);
    // A carrier socket is reachable for every case, including through TLS for vless and trojan.
    EXPECT_TRUE(socket);
  }
}

// Through the carrier socket: its send state, and a half-close of the
// carrier itself that the server passes on to the target.
Task<Error> carrierHalfClose(OutboundPtr out, HostPort target, std::string* greeting, TcpSendState* state) {
  Context ctx;
  auto c = co_await out->dial(ctx, target);
  if (!c) co_return c.error();
  auto conn = std::move(*c);
  std::string hello = "hello through the carrier";
  if (Error e = co_await writeAll(conn.get(), {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()})) co_return e;
  // The TCP socket under the proxy protocol, not the tunneled stream.
  TcpSocket* sock = conn->tcpSocket();
  if (!sock) co_return Error::make("no carrier socket");
  // Taken right after the hello and before closeWrite, while both directions are still open.
  auto s = sock->sendState();
  if (!s) co_return s.error();
  *state = *s;
  // Half-closes the carrier TCP socket itself rather than calling conn->closeWrite. The server has
  // to notice the end on the wire and pass it on to the target.
  if (Error e = sock->closeWrite()) co_return e;
  conn->setReadDeadline(Runtime::get().clock().now() + 10s);
  auto rest = co_await readToEof(conn.get());
  conn->close();
  if (!rest) co_return rest.error();
  *greeting = std::string(rest->begin(), rest->end());
  // Closed: the socket is no longer reachable.
  if (conn->tcpSocket()) co_return Error::make("the carrier socket outlived its connection");
  co_return Error{};
}

TEST_F(SingboxEngineInterop, TheCarrierSocketHalfClosesAndReportsItsSendState) {
  Peers& p = peers();
  // Built with the request text the test sends and the reply it expects back. The checks below
  // read goodbye from the target and the hello it received.
  t::HalfCloser target("hello through the carrier", "goodbye");
  // v2ray passes a half-close on (ss-server ends the whole connection).
  auto inst = make(ssOut("ss", p.p("v2ray ss"), "aes-256-gcm"));
  ASSERT_TRUE(inst);
  std::string greeting;
  TcpSendState state;
  Error e = blockOn(carrierHalfClose(inst->outbounds().outbound("ss"), *parseHostPort(target.address()), &greeting, &state));
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(greeting, "goodbye");
  // Sampled before the half-close, so the peer has not closed yet either.
  EXPECT_EQ(state.state, 1);  // established
  EXPECT_FALSE(state.peerClosed);
  // The salt, the header and the hello went out on this socket.
  EXPECT_GE(state.bytesAcked + state.unacked, std::string("hello through the carrier").size());
  // received() must equal the hello exactly, so no protocol bytes leak through to the target.
  ASSERT_TRUE(target.waitDone(10s));
  EXPECT_EQ(target.received(), "hello through the carrier");
}

}  // namespace
}  // namespace lumarin::singbox
