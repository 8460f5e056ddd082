#include "engines/proto/tls/tls_carrier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/client_hello.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::proto {
namespace {

namespace t = lumarin::testing;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A TLS server with the test CA's certificate for "localhost": it echoes,
// and after our close_notify it answers "bye" and closes. It selects "h2"
// when offered. With raw, it records the first bytes (the ClientHello) and
// answers nothing.
class TlsPeer {
 public:
  explicit TlsPeer(bool raw = false) : raw_(raw) {
    const auto& ca = t::TestCA::get();
    ctx_.use_certificate_chain_file(ca.serverCertFile);
    ctx_.use_private_key_file(ca.serverKeyFile, ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        ctx_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
          for (unsigned i = 0; i < inlen; i += 1 + in[i])
            if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    tasks_.spawn(accept(), "tls peer");
  }
  ~TlsPeer() {
    blockOn([](TlsPeer* self) -> Task<void> {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      co_await self->tasks_.shutdown();
    }(this));
  }
  HostPort address() const { return {"127.0.0.1", acceptor_.local_endpoint().port()}; }
  std::vector<uint8_t> hello() {
    std::lock_guard lk(mu_);
    return hello_;
  }
  // Bytes echoed so far, and in how many records (one per read).
  size_t echoedBytes() const { return echoedBytes_.load(); }
  int echoedRecords() const { return echoedRecords_.load(); }

 private:
  Task<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tasks_.spawn(raw_ ? record(std::move(sock)) : serve(std::move(sock)), "tls peer conn");
    }
  }
  Task<void> record(tcp::socket s) {
    std::vector<uint8_t> buf(4096);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    hello_.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  Task<void> serve(tcp::socket s) {
    ssl::stream<tcp::socket> tls(std::move(s), ctx_);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      echoedBytes_ += wn;
      ++echoedRecords_;
    }
    std::string bye = "bye";
    co_await asio::async_write(tls, asio::buffer(bye), asio::as_tuple(asio::use_awaitable));
    co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  bool raw_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  TaskGroup tasks_{"tls peer"};
  std::mutex mu_;
  std::vector<uint8_t> hello_;
  std::atomic<size_t> echoedBytes_{0};
  std::atomic<int> echoedRecords_{0};
};

std::array<uint8_t, 32> serverCertDigest() {
  FILE* f = fopen(t::TestCA::get().serverCertFile.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  std::array<uint8_t, 32> d{};
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), d.data(), &len);
  X509_free(cert);
  return d;
}

struct Outcome {
  Error err;
  std::string echoed, alpn, version;
};

// Dials, sends "ping", half-closes, and reads to the end.
Task<Outcome> exchange(StreamEndpointPtr ep, Context ctx) {
  Outcome o;
  auto c = co_await ep->connect(ctx);
  if (!c) {
    o.err = c.error();
    co_return o;
  }
  auto* tls = dynamic_cast<TlsStreamConn*>(c->get());
  o.alpn = tls ? tls->alpn() : "?";
  o.version = tls ? tls->tlsVersion() : "?";
  (*c)->setDeadline(Runtime::get().clock().now() + 10s);
  std::string ping = "ping";
  if (auto w = co_await (*c)->write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}); !w) {
    o.err = w.error();
    co_return o;
  }
  if (Error e = co_await (*c)->closeWrite()) {
    o.err = e;
    co_return o;
  }
  auto rest = co_await t::readToEof(c->get());
  if (!rest) o.err = rest.error();
  else o.echoed.assign(rest->begin(), rest->end());
  co_return o;
}

class TlsCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(addTlsCarrierTrustedCertificatesPEM(t::TestCA::get().caPem)); }
  Outcome run(TlsOptions o, Context ctx = {}) {
    auto ep = newTlsCarrier(newTcpCarrier(peer_.address()), std::move(o));
    if (!ep) return {ep.error()};
    return blockOn(exchange(*ep, ctx));
  }
  TlsPeer peer_;
};

TEST_F(TlsCarrierTest, VerifiedHandshakeAlpnHalfCloseAndTrace) {
  auto trace = std::make_shared<DialTrace>();
  TlsOptions o;
  o.serverName = "localhost";
  o.alpn = {"h2", "http/1.1"};
  auto r = run(o, Context::background().withValue(kDialTrace, trace));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.echoed, "pingbye");
  EXPECT_EQ(r.alpn, "h2");
  EXPECT_EQ(r.version, "TLSv1.3");
  ASSERT_TRUE(trace->tcpConnected && trace->clientHelloSent && trace->serverHelloSeen);
  EXPECT_LE(*trace->clientHelloSent, *trace->serverHelloSeen);
}

// Records that have already arrived reach the caller in one read, not one
// record per read (servers that send 2 KiB records would otherwise cost a
// relay behind us a write per 2 KiB).
TEST_F(TlsCarrierTest, RecordsAlreadyHereComeInOneRead) {
  TlsOptions o;
  o.serverName = "localhost";
  auto ep = newTlsCarrier(newTcpCarrier(peer_.address()), o);
  ASSERT_TRUE(ep) << ep.error().text();
  auto conn = blockOn([](StreamEndpointPtr ep) -> Task<Result<StreamConnPtr>> {
    auto c = co_await ep->connect({});
    if (!c) co_return fail(c.error());
    const std::string piece(500, 'r');
    for (int i = 0; i < 6; ++i) {
      auto w = co_await (*c)->write({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
      if (!w) co_return fail(w.error());
    }
    co_return std::move(*c);
  }(*ep));
  ASSERT_TRUE(conn) << conn.error().text();
  // On loopback an echoed record is in our receive queue once its write ends.
  ASSERT_TRUE(t::waitUntil([&] { return peer_.echoedBytes() == 3000; }));
  ASSERT_GT(peer_.echoedRecords(), 1);
  auto got = blockOn([](StreamConn* c) -> Task<Result<size_t>> {
    std::vector<uint8_t> buf(65536);
    c->setDeadline(Runtime::get().clock().now() + 10s);
    co_return co_await c->read(buf);
  }(conn->get()));
  ASSERT_TRUE(got) << got.error().text();
  // Several records in one read (how many depends on how much one receive
  // took from the socket; a record per read would give 500).
  EXPECT_GE(*got, 1000u);
  EXPECT_EQ(*got % 500, 0u);
  blockOn([](StreamConn* c) -> Task<void> {
    (void)c->close();
    co_return;
  }(conn->get()));
}

TEST_F(TlsCarrierTest, CertificateChecksAndPins) {
  auto good = serverCertDigest();
  auto bad = good;
  bad[0] ^= 1;
  struct Case {
    const char* what;
    std::string name;
    bool insecure;
    std::vector<std::array<uint8_t, 32>> pins;
    std::string err;  // empty: success
  } cases[] = {
      {"right name", "localhost", false, {}, ""},
      {"IP literal in the certificate", "127.0.0.1", false, {}, ""},
      {"wrong name", "other.test", false, {}, "tls: failed to verify certificate: hostname mismatch"},
      {"wrong name, insecure", "other.test", true, {}, ""},
      {"matching pin", "localhost", false, {bad, good}, ""},
      {"matching pin, insecure", "other.test", true, {good}, ""},
      {"no matching pin, insecure", "other.test", true, {bad},
       "tls: no certificate of the server matches a pinned digest"},
  };
  for (const auto& c : cases) {
    TlsOptions o;
    o.serverName = c.name;
    o.allowInsecure = c.insecure;
    o.pinnedCertSha256 = c.pins;
    auto r = run(o);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.what << ": " << r.err.text();
      EXPECT_EQ(r.echoed, "pingbye") << c.what;
    } else {
      EXPECT_EQ(r.err.text(), c.err) << c.what;
      EXPECT_EQ(errorKind(r.err), ErrorKind::TLSHandshake) << c.what;
    }
  }
}

TEST_F(TlsCarrierTest, UntrustedRootsFailTheHandshake) {
  Runtime::get().resetForTests();  // the carriers' roots without the test CA
  TlsOptions o;
  o.serverName = "localhost";
  auto r = run(o);
  EXPECT_EQ(r.err.text(), "tls: failed to verify certificate: unable to get local issuer certificate");
  EXPECT_EQ(errorKind(r.err), ErrorKind::TLSHandshake);
}

TEST(TlsCarrierOptions, BadSettingsFailAtBuild) {
  auto inner = newTcpCarrier({"127.0.0.1", 1});
  struct Case {
    TlsOptions o;
    std::string err;
  } cases[] = {
      {{.serverName = "x", .fingerprint = "netscape"}, "unknown TLS fingerprint \"netscape\""},
      {{.serverName = "", .allowInsecure = false}, "tls: a server name is required unless allowInsecure is set"},
      {{.serverName = "x", .alpn = {""}}, "tls: bad ALPN protocol \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(newTlsCarrier(inner, c.o).error().text(), c.err);
  auto d = parseCertDigest("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[10], 0xaa);
  EXPECT_EQ((*d)[26], 0xaa);
  auto b = parseCertDigest("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[31], 31);
  EXPECT_FALSE(parseCertDigest("abcd"));
}

// The cipher suites of the ClientHello, in order.
std::vector<uint16_t> helloSuites(const std::vector<uint8_t>& rec) {
  // record (5), handshake header (4), version (2), random (32), session id.
  if (rec.size() < 44 || rec[0] != 0x16 || rec[5] != 1) return {};
  size_t at = 43;
  at += 1 + rec[at];
  if (at + 2 > rec.size()) return {};
  size_t len = static_cast<size_t>(rec[at] << 8 | rec[at + 1]);
  at += 2;
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < len && at + i + 1 < rec.size(); i += 2)
    out.push_back(static_cast<uint16_t>(rec[at + i] << 8 | rec[at + i + 1]));
  return out;
}

// Each fingerprint's suites come out in its browser's order.
TEST(TlsFingerprints, SuitesFollowTheBrowser) {
  struct Case {
    const char* fp;
    std::vector<uint16_t> first;
  } cases[] = {
      {"chrome", {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8}},
      {"edge", {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8}},
      {"firefox", {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030}},
      {"safari", {0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8}},
  };
  for (const auto& c : cases) {
    TlsPeer silent(true);
    TlsOptions o;
    o.serverName = "localhost";
    o.fingerprint = c.fp;
    auto ep = newTlsCarrier(newTcpCarrier(silent.address()), o);
    ASSERT_TRUE(ep) << c.fp;
    auto [ctx, cancel] = withTimeout(Context::background(), 2s, Runtime::get().clock());
    blockOn([](StreamEndpointPtr ep, Context ctx) -> Task<void> {
      auto conn = co_await ep->connect(ctx);
      (void)conn;
    }(*ep, ctx));
    cancel();
    auto suites = helloSuites(silent.hello());
    ASSERT_GE(suites.size(), c.first.size()) << c.fp;
    EXPECT_EQ(std::vector<uint16_t>(suites.begin(), suites.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
              c.first)
        << c.fp;
  }
  EXPECT_FALSE(helloShapeLimits(HelloShape::Chrome).empty());
}

}  // namespace
}  // namespace lumarin::proto
