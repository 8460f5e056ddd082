#include "engines/proto/socks5/socks5_dialer.h"

#include <cstring>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/common/first_byte.h"
#include "engines/proto/common/http_head.h"
#include "engines/proto/socks5/socks5_codec.h"

namespace lumarin::proto {

namespace {

struct Negotiated {
  StreamConnPtr conn;
  HostPort bound;
  std::vector<uint8_t> leftover;
};

Task<Result<Negotiated>> negotiate(StreamConnPtr conn, std::shared_ptr<const Socks5Options> o, uint8_t cmd,
                                   HostPort target) {
  socks5::ClientHandshake hs(o->username, o->password, cmd, target);
  conn->setDeadline(Runtime::get().clock().now() + o->handshakeTimeout);
  auto step = hs.start();
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(512);
  for (;;) {
    if (step.kind == socks5::ClientHandshake::Step::Failed) co_return fail(step.err);
    if (step.kind == socks5::ClientHandshake::Step::Done) break;
    if (step.kind == socks5::ClientHandshake::Step::Send) {
      auto w = co_await conn->write(step.send);
      if (!w) co_return fail(w.error());
    }
    size_t used = 0;
    step = hs.input(in, used);
    if (step.kind != socks5::ClientHandshake::Step::NeedMore) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
      continue;
    }
    auto r = co_await conn->read(buf);
    if (!r) {
      if (r.error().sameAs(eofError())) co_return fail(unexpectedEofError());
      co_return fail(r.error());
    }
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    step = hs.input(in, used);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
  }
  conn->setDeadline(std::nullopt);
  co_return Negotiated{std::move(conn), step.bound, std::move(in)};
}

Task<Result<Negotiated>> connectAndNegotiate(StreamEndpointPtr server, std::shared_ptr<const Socks5Options> o,
                                             Context ctx, uint8_t cmd, HostPort target) {
  auto conn = co_await server->connect(ctx);
  if (!conn) co_return fail(conn.error());
  std::string serverAddr = (*conn)->remoteAddr().str();
  auto n = co_await withContext(ctx, negotiate(std::move(*conn), o, cmd, target));
  if (!n) {
    std::string what = "udp associate";
    if (cmd == socks5::kCmdConnect) what = "connect";
    Error e = errorf("socks %s tcp %s->%s: %w", what, serverAddr, target.str(), n.error());
    co_return fail(e);
  }
  co_return std::move(*n);
}

Task<Result<StreamConnPtr>> dialSocks(StreamEndpointPtr server, std::shared_ptr<const Socks5Options> o, Context ctx,
                                      std::string address) {
  auto target = parseHostPort(address);
  if (!target) co_return fail(errorf("invalid target address: %w", target.error()));
  auto n = co_await connectAndNegotiate(server, o, ctx, socks5::kCmdConnect, *target);
  if (!n) co_return fail(n.error());
  co_return withFirstByteTrace(withReadPrefix(std::move(n->conn), std::move(n->leftover)), ctx);
}

// UDP through the relay the server named. The association lasts as long as
// its control connection: the packet socket holds it open, and when the
// server ends it, pending and later reads end too instead of waiting for
// datagrams that will never come.
class SocksPacketConn final : public PacketConn {
 public:
  SocksPacketConn(StreamConnPtr control, ConnPtr udp)
      : s_(std::make_shared<Shared>(std::move(control), std::move(udp))) {
    tasks_.spawn(watchControl(s_), "socks udp association");
  }
  ~SocksPacketConn() override { close(); }

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    if (rbuf_.empty()) rbuf_.resize(65536);
    for (;;) {
      if (s_->controlEnded) co_return fail(associationEnded());
      auto r = co_await s_->udp->read(rbuf_);
      if (!r) co_return fail(s_->controlEnded && !closed_ ? associationEnded() : r.error());
      auto p = socks5::decodeUdpPacket(std::span<const uint8_t>(rbuf_).first(*r));
      // A datagram we cannot read is dropped, as a lost one would be.
      if (!p) continue;
      if (p->payload.size() > buf.size())
        co_return fail(errorf("socks: datagram of %d bytes does not fit a %d-byte buffer", p->payload.size(), buf.size()));
      if (!p->payload.empty()) std::memcpy(buf.data(), p->payload.data(), p->payload.size());
      co_return std::make_pair(p->payload.size(), p->from);
    }
  }
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    if (s_->controlEnded) co_return fail(associationEnded());
    std::vector<uint8_t> out;
    out.reserve(buf.size() + 32);
    if (Error e = socks5::appendUdpHeader(dst, out)) co_return fail(e);
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await s_->udp->write(out);
    if (!w) co_return fail(w.error());
    co_return buf.size();
  }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    tasks_.cancel();
    s_->control->close();
    return s_->udp->close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { s_->udp->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { s_->udp->setWriteDeadline(t); }
  HostPort localAddr() const override { return s_->udp->localAddr(); }

 private:
  struct Shared {
    Shared(StreamConnPtr c, ConnPtr u) : control(std::move(c)), udp(std::move(u)) {}
    StreamConnPtr control;
    ConnPtr udp;
    bool controlEnded = false;
  };

  static Error associationEnded() { return Error::make("socks udp associate: the server closed the control connection"); }

  // The server sends nothing more on the control connection; any end of it
  // (close, reset, our own close) ends the association.
  static Task<void> watchControl(std::shared_ptr<Shared> s) {
    uint8_t byte[1];
    for (;;) {
      auto r = co_await s->control->read(byte);
      if (!r) break;
    }
    s->controlEnded = true;
    s->udp->close();
  }

  std::shared_ptr<Shared> s_;
  TaskGroup tasks_{"socks udp association"};
  std::vector<uint8_t> rbuf_;
  bool closed_ = false;
};

bool unspecified(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

Task<Result<PacketConnPtr>> listenSocks(StreamEndpointPtr server, std::shared_ptr<const Socks5Options> o, Context ctx) {
  // Named: g++ 12 destroys a temporary argument of a co_await twice.
  HostPort anySource{"0.0.0.0", 0};
  auto n = co_await connectAndNegotiate(server, o, ctx, socks5::kCmdUdpAssociate, anySource);
  if (!n) co_return fail(n.error());
  HostPort relay = n->bound;
  if (unspecified(relay.host)) relay.host = n->conn->remoteAddr().host;
  PacketDialerPtr udpDialer = o->udpDialer ? o->udpDialer : newUdpDialer();
  auto udp = co_await udpDialer->dial(ctx, relay.str());
  if (!udp) co_return fail(errorf("socks udp associate: relay %s: %w", relay.str(), udp.error()));
  co_return std::make_unique<SocksPacketConn>(std::move(n->conn), std::move(*udp));
}

}  // namespace

StreamDialerPtr newSocks5StreamDialer(StreamEndpointPtr server, Socks5Options opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  auto o = std::make_shared<const Socks5Options>(std::move(opts));
  return std::make_shared<const StreamDialer>(StreamDialer{
      info, [server, o](Context ctx, std::string address) { return dialSocks(server, o, std::move(ctx), std::move(address)); }});
}

PacketListenerPtr newSocks5PacketListener(StreamEndpointPtr server, Socks5Options opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  auto o = std::make_shared<const Socks5Options>(std::move(opts));
  return std::make_shared<const PacketListener>(
      PacketListener{info, [server, o](Context ctx) { return listenSocks(server, o, std::move(ctx)); }});
}

}  // namespace lumarin::proto
