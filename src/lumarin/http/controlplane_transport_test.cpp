// The control-plane transport without a TLS server: URL rules, routing of
// plain requests, the one-shot dial, the ClientHello it sends, and the
// handshake that never completes (limit passed, request cancelled).
#include "lumarin/http/controlplane_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/async.h"
#include "base/task_group.h"

namespace lumarin::http {
namespace {

using tcp = asio::ip::tcp;

Url url(const std::string& s) {
  auto u = parseUrl(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : Url{};
}

// A plain round-tripper that records what reached it.
class RecordingTransport final : public RoundTripper {
 public:
  Task<Result<Response>> roundTrip(Context, Request req) override {
    seen.push_back(req);
    Response r;
    r.statusCode = 204;
    r.request = std::move(req);
    co_return r;
  }
  std::vector<Request> seen;
};

// A dial that records the address and fails with its own error.
struct FailingDial {
  std::shared_ptr<std::vector<std::string>> addresses = std::make_shared<std::vector<std::string>>();
  Error err = Error::make("dial refused by test");
  static Task<Result<StreamConnPtr>> refuse(Error e) { co_return fail(e); }
  DialFunc func() const {
    return [a = addresses, e = err](Context, std::string address) {
      a->push_back(address);
      return refuse(e);
    };
  }
};

TEST(ControlPlaneTransport, RequestWithoutURL) {
  controlPlaneTransport t({FailingDial().func()});
  auto r = blockOn(t.roundTrip(Context::background(), Request{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "control-plane transport: request has no URL");
}

TEST(ControlPlaneTransport, NonHttpsGoesToPlainUnchanged) {
  auto plain = std::make_shared<RecordingTransport>();
  FailingDial dial;
  controlPlaneTransport t({dial.func(), plain});
  for (const char* u : {"http://cp.example/config?x=1", "http://[::1]:8080/", "ftp://cp.example/file"}) {
    Request req;
    req.url = url(u);
    req.header.add("X-Client-Features", "proof");
    auto r = blockOn(t.roundTrip(Context::background(), req));
    ASSERT_TRUE(r) << u;
    EXPECT_EQ(r->statusCode, 204);
  }
  ASSERT_EQ(plain->seen.size(), 3u);
  EXPECT_EQ(plain->seen[0].url.String(), "http://cp.example/config?x=1");
  EXPECT_EQ(plain->seen[0].header.get("X-Client-Features"), "proof");
  EXPECT_EQ(plain->seen[2].url.scheme, "ftp");
  EXPECT_TRUE(dial.addresses->empty());
}

TEST(ControlPlaneTransport, HttpsWithoutHostIsRefusedBeforeDialling) {
  FailingDial dial;
  controlPlaneTransport t({dial.func(), std::make_shared<RecordingTransport>()});
  Request req;
  req.url = url("https:///config");
  auto r = blockOn(t.roundTrip(Context::background(), req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  EXPECT_TRUE(dial.addresses->empty());
}

TEST(ControlPlaneTransport, HttpsDialAddressAndServerName) {
  struct Case {
    const char* url;
    const char* address;
    const char* serverName;
  };
  for (const Case& c : std::vector<Case>{
           {"https://cp.example/v1/config", "cp.example:443", "cp.example"},
           {"https://cp.example:8443/", "cp.example:8443", "cp.example"},
           {"https://[2001:db8::1]:8443/x", "[2001:db8::1]:8443", "2001:db8::1"},
           {"https://[2001:db8::1]/", "[2001:db8::1]:443", "2001:db8::1"},
           {"https://192.0.2.7/", "192.0.2.7:443", "192.0.2.7"},
       }) {
    ControlDialTarget t = controlDialTarget(url(c.url));
    EXPECT_EQ(t.address, c.address) << c.url;
    EXPECT_EQ(t.serverName, c.serverName) << c.url;

    // The transport dials exactly there, and the dial's error comes back
    // as it was.
    FailingDial dial;
    controlPlaneTransport transport({dial.func(), std::make_shared<RecordingTransport>()});
    Request req;
    req.url = url(c.url);
    auto r = blockOn(transport.roundTrip(Context::background(), req));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(dial.err)) << r.error().text();
    EXPECT_EQ(*dial.addresses, std::vector<std::string>{c.address});
  }
}

class FakeConn final : public StreamConn {
 public:
  explicit FakeConn(std::shared_ptr<int> closes) : closes_(std::move(closes)) {}
  Task<Result<size_t>> read(std::span<uint8_t>) override { co_return fail(eofError()); }
  Task<Result<size_t>> write(std::span<const uint8_t> b) override { co_return b.size(); }
  Task<Error> closeWrite() override { co_return Error{}; }
  Error closeRead() override { return {}; }
  Error close() override {
    ++*closes_;
    return {};
  }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {}; }
  HostPort remoteAddr() const override { return {}; }

 private:
  std::shared_ptr<int> closes_;
};

TEST(ControlPlaneTransport, OneShotDialHandsOutOnce) {
  auto closes = std::make_shared<int>(0);
  DialFunc once = oneShotDial(std::make_unique<FakeConn>(closes));
  auto first = blockOn(once(Context::background(), "a:443"));
  ASSERT_TRUE(first);
  auto second = blockOn(once(Context::background(), "a:443"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "control-plane transport: one-shot connection already consumed");
  once = nullptr;
  EXPECT_EQ(*closes, 0) << "a connection handed out belongs to the caller";

  DialFunc unused = oneShotDial(std::make_unique<FakeConn>(closes));
  unused = nullptr;
  EXPECT_EQ(*closes, 1) << "a connection never handed out is closed";
}

// A TCP peer on loopback that accepts one connection, keeps what arrives
// and never answers; it notes when the client closes.
struct SilentPeer {
  // The peer's accept-and-read task; it ends with the peer.
  TaskGroup tasks{"silent peer"};
  ~SilentPeer() { tasks.join(); }
  std::mutex mu;
  uint16_t port = 0;
  std::string received;
  bool closed = false;

  bool has(const std::function<bool(SilentPeer&)>& pred) {
    std::lock_guard lk(mu);
    return pred(*this);
  }
};

Task<void> silentPeerLoop(std::shared_ptr<tcp::acceptor> acc, SilentPeer* p) {
  auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  acc->close();
  if (ec) co_return;
  std::array<char, 4096> buf;
  for (;;) {
    auto [e, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(p->mu);
    p->received.append(buf.data(), n);
    if (e) {
      p->closed = true;
      break;
    }
  }
}

std::shared_ptr<SilentPeer> startSilentPeer() {
  auto p = std::make_shared<SilentPeer>();
  blockOn([](std::shared_ptr<SilentPeer> p) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    p->port = acc->local_endpoint().port();
    p->tasks.spawn(silentPeerLoop(acc, p.get()), "silent peer");
  }(p));
  return p;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Task<Error> dialAndClose(std::shared_ptr<controlPlaneTransport> t, Context ctx, std::string address) {
  auto c = co_await t->dialTLS(ctx, address, "localhost");
  if (!c) co_return c.error();
  (*c)->close();
  co_return Error{};
}

std::future<Error> startDial(std::shared_ptr<controlPlaneTransport> t, Context ctx, std::string address) {
  auto prom = std::make_shared<std::promise<Error>>();
  auto fut = prom->get_future();
  asio::co_spawn(Runtime::get().executor(), dialAndClose(std::move(t), std::move(ctx), std::move(address)),
                 [prom](std::exception_ptr ex, Error e) {
                   if (ex)
                     prom->set_exception(ex);
                   else
                     prom->set_value(e);
                 });
  return fut;
}

// The ClientHello's fields of interest, from the first TLS record.
struct ClientHello {
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> extensionOrder;
  std::map<uint16_t, std::string> extensions;
};

uint16_t u16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
std::vector<uint16_t> u16List(const std::string& s, size_t lenBytes) {
  std::vector<uint16_t> out;
  size_t n = lenBytes == 2 ? u16(s, 0) : static_cast<uint8_t>(s[0]);
  for (size_t i = 0; i + 1 < n; i += 2) out.push_back(u16(s, lenBytes + i));
  return out;
}

std::optional<ClientHello> parseClientHello(const std::string& rec) {
  if (rec.size() < 5 || rec[0] != 0x16) return std::nullopt;
  size_t recLen = u16(rec, 3);
  if (rec.size() < 5 + recLen) return std::nullopt;
  std::string h = rec.substr(5, recLen);
  if (h[0] != 0x01) return std::nullopt;
  size_t at = 4 + 2 + 32;
  at += 1 + static_cast<uint8_t>(h[at]);  // session id
  ClientHello ch;
  size_t cs = u16(h, at);
  for (size_t i = 0; i < cs; i += 2) ch.ciphers.push_back(u16(h, at + 2 + i));
  at += 2 + cs;
  at += 1 + static_cast<uint8_t>(h[at]);  // compression methods
  size_t end = at + 2 + u16(h, at);
  for (at += 2; at + 4 <= end;) {
    uint16_t type = u16(h, at), len = u16(h, at + 2);
    ch.extensionOrder.push_back(type);
    ch.extensions[type] = h.substr(at + 4, len);
    at += 4 + len;
  }
  return ch;
}

// Firefox's ClientHello, as the browser sends it.
const std::vector<uint16_t> kFirefoxCiphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                                               0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kFirefoxExtensions = {0,  23, 65281, 10, 11, 35, 16, 5,    34,
                                                  18, 51, 43,    13, 45, 28, 27, 65037};
const std::vector<uint16_t> kFirefoxGroups = {0x11ec, 29, 23, 24, 25, 256, 257};
const std::vector<uint16_t> kFirefoxSigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                               0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
// What OpenSSL cannot offer (safely): the renegotiation_info extension on a
// first handshake, delegated credentials, record size limit, certificate
// compression, encrypted ClientHello.
const std::set<uint16_t> kBeyondOpenSSL = {65281, 34, 28, 27, 65037};
constexpr uint16_t kX25519MLKEM768 = 0x11ec;

// Erases from `all` what `pred` picks, keeping the order.
std::vector<uint16_t> without(std::vector<uint16_t> all, const std::function<bool(uint16_t)>& pred) {
  std::erase_if(all, pred);
  return all;
}

TEST(ControlPlaneTransport, ClientHelloImitatesFirefox) {
  auto peer = startSilentPeer();
  ControlPlaneTransportOptions o;
  o.dial = directControlDial();
  auto t = std::make_shared<controlPlaneTransport>(o);
  auto [ctx, cancel] = withCancel(Context::background());
  auto done = startDial(t, ctx, "127.0.0.1:" + std::to_string(peer->port));
  std::optional<ClientHello> ch;
  ASSERT_TRUE(eventually(
      [&] { return peer->has([&](SilentPeer& p) { return (ch = parseClientHello(p.received)).has_value(); }); }));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // OpenSSL signals secure renegotiation with the SCSV at the end of the
  // suites where Firefox sends the renegotiation_info extension.
  std::vector<uint16_t> wantCiphers = kFirefoxCiphers;
  wantCiphers.push_back(0x00ff);
  EXPECT_EQ(ch->ciphers, wantCiphers);
  // Every extension sent is one Firefox sends, in Firefox's relative order
  // where OpenSSL allows; what is missing is only what OpenSSL cannot do.
  std::set<uint16_t> firefox(kFirefoxExtensions.begin(), kFirefoxExtensions.end());
  for (uint16_t e : ch->extensionOrder) EXPECT_TRUE(firefox.contains(e)) << "extension " << e;
  for (uint16_t e : kFirefoxExtensions) {
    if (ch->extensions.contains(e)) continue;
    EXPECT_TRUE(kBeyondOpenSSL.contains(e)) << "missing extension " << e;
  }

  std::vector<uint16_t> groups = u16List(ch->extensions[10], 2);
  bool pq = !groups.empty() && groups[0] == kX25519MLKEM768;
  EXPECT_EQ(groups, pq ? kFirefoxGroups : without(kFirefoxGroups, [](uint16_t g) { return g == kX25519MLKEM768; }));
  std::vector<uint16_t> shares;
  const std::string& ks = ch->extensions[51];
  for (size_t at = 2; at + 4 <= ks.size(); at += 4 + u16(ks, at + 2)) shares.push_back(u16(ks, at));
  ASSERT_FALSE(shares.empty());
  EXPECT_EQ(shares[0], pq ? kX25519MLKEM768 : 29);

  // OpenSSL 3 drops the SHA-1 schemes at its default security level.
  std::vector<uint16_t> sigalgs = u16List(ch->extensions[13], 2);
  bool sha1Offered = sigalgs.size() == kFirefoxSigalgs.size();
  EXPECT_EQ(sigalgs, sha1Offered ? kFirefoxSigalgs
                                 : without(kFirefoxSigalgs, [](uint16_t s) { return s == 0x0203 || s == 0x0201; }));
  EXPECT_EQ(ch->extensions[16], std::string("\x00\x0c\x02h2\x08http/1.1", 14));
  EXPECT_EQ(ch->extensions[43], std::string("\x04\x03\x04\x03\x03", 5));
  // Firefox offers only uncompressed points; OpenSSL 3 always adds the two
  // compressed forms.
  EXPECT_EQ(ch->extensions[11], std::string("\x03\x00\x01\x02", 4));
  EXPECT_EQ(ch->extensions[45], std::string("\x01\x01", 2));
  EXPECT_EQ(ch->extensions[5], std::string("\x01\x00\x00\x00\x00", 5));

  std::string order;
  for (uint16_t e : ch->extensionOrder) order += std::to_string(e) + " ";
  RecordProperty("extension_order", order);
}

// A handshake that never completes ends at the limit or when the request
// is cancelled, and the TCP connection is closed either way.
TEST(ControlPlaneTransport, StalledHandshakeEndsAndClosesTheConnection) {
  struct Case {
    const char* name;
    bool cancelRequest;  // otherwise the handshake limit passes
  };
  for (const Case& c : std::vector<Case>{{"handshake limit", false}, {"request cancelled", true}}) {
    auto clock = std::make_shared<ManualClock>();
    Runtime::get().setClock(clock);
    auto peer = startSilentPeer();
    ControlPlaneTransportOptions o;
    o.dial = directControlDial();
    auto t = std::make_shared<controlPlaneTransport>(o);
    auto [ctx, cancel] = withCancel(Context::background());
    auto done = startDial(t, ctx, "127.0.0.1:" + std::to_string(peer->port));
    ASSERT_TRUE(eventually([&] { return peer->has([](SilentPeer& p) { return !p.received.empty(); }); })) << c.name;

    clock->advance(std::chrono::milliseconds(9900));
    drainLoop();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << c.name;
    if (c.cancelRequest)
      cancel();
    else
      clock->advance(std::chrono::milliseconds(100));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    Error e = done.get();
    if (c.cancelRequest)
      EXPECT_TRUE(e.sameAs(canceledError())) << c.name << ": " << e.text();
    else
      EXPECT_TRUE(is(e, timeoutError())) << c.name << ": " << e.text();
    EXPECT_TRUE(eventually([&] { return peer->has([](SilentPeer& p) { return p.closed; }); })) << c.name;
    cancel();
  }
}

}  // namespace
}  // namespace lumarin::http
