#include "engines/proto/trojan/trojan_dialer.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/format.h"
#include "engines/proto/common/dial_marks.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/trojan/trojan_codec.h"

namespace lumarin::proto {

namespace {

struct Settings {
  std::string key;
  Duration clientDataWait;
};

Error closedBeforeReply() {
  return Error::wrap("trojan: connection closed by the server before any reply", {transportClosedError(), eofError()});
}

// The request goes out with the first write; a read that comes first waits
// the client-data wait for that write, then sends the request alone.
class TrojanStreamConn final : public StreamConn {
 public:
  TrojanStreamConn(StreamConnPtr inner, std::vector<uint8_t> request, Duration wait, std::shared_ptr<DialTrace> trace)
      : inner_(std::move(inner)), request_(std::move(request)), wait_(wait), trace_(std::move(trace)),
        wake_(Runtime::get().executor()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  Task<Error> sendRequestAlone() {
    auto guard = co_await writeMu_.lock();
    if (request_.empty()) co_return Error{};
    auto req = std::move(request_);
    request_.clear();
    wake_.cancel();
    auto w = co_await inner_->write(req);
    if (!w) co_return w.error();
    co_return Error{};
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    using namespace asio::experimental::awaitable_operators;
    if (closed_) co_return fail(closedConnError());
    if (!request_.empty()) {
      co_await (sleepFor(wait_) || wake_.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (Error e = co_await sendRequestAlone()) co_return fail(e);
    }
    auto r = co_await inner_->read(buf);
    if (r) {
      if (!gotAny_) {
        gotAny_ = true;
        if (trace_) DialTrace::mark(trace_->firstByteBack, Runtime::get().clock().now());
      }
      co_return r;
    }
    if (r.error().sameAs(eofError()) && !gotAny_ && !wroteEnd_ && !closed_) co_return fail(closedBeforeReply());
    co_return r;
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    auto guard = co_await writeMu_.lock();
    if (!request_.empty()) {
      // The request and the first bytes in one write.
      auto out = std::move(request_);
      request_.clear();
      wake_.cancel();
      out.insert(out.end(), buf.begin(), buf.end());
      auto w = co_await inner_->write(out);
      if (!w) co_return fail(w.error());
      co_return buf.size();
    }
    co_return co_await inner_->write(buf);
  }

  Task<Error> closeWrite() override {
    if (closed_) co_return closedConnError();
    if (Error e = co_await sendRequestAlone()) co_return e;
    wroteEnd_ = true;
    co_return co_await inner_->closeWrite();
  }
  Error closeRead() override { return inner_->closeRead(); }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    wake_.cancel();
    return inner_->close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }
  HostPort remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  StreamConnPtr inner_;
  std::vector<uint8_t> request_;
  Duration wait_;
  std::shared_ptr<DialTrace> trace_;
  asio::steady_timer wake_;
  AsyncMutex writeMu_;
  bool gotAny_ = false, wroteEnd_ = false, closed_ = false;
};

Task<Result<StreamConnPtr>> dialTrojan(StreamEndpointPtr server, std::shared_ptr<const Settings> s, Context ctx,
                                       std::string address) {
  auto target = parseHostPort(address);
  if (!target) co_return fail(errorf("invalid target address: %w", target.error()));
  std::vector<uint8_t> req;
  if (Error e = trojan::appendRequest(s->key, trojan::kCmdConnect, *target, req)) co_return fail(e);
  auto conn = co_await server->connect(ctx);
  if (!conn) co_return fail(conn.error());
  std::shared_ptr<DialTrace> trace;
  if (const auto* t = ctx.value(kDialTrace)) trace = *t;
  auto c = std::make_unique<TrojanStreamConn>(std::move(*conn), std::move(req), s->clientDataWait, std::move(trace));
  // An application that waits for the server to speak first gets the
  // request sent now.
  if (s->clientDataWait <= Duration::zero() || clientSilent(ctx))
    if (Error e = co_await c->sendRequestAlone()) co_return fail(e);
  co_return StreamConnPtr(std::move(c));
}

// UDP ASSOCIATE over one stream. The request rides with the first packet.
class TrojanPacketConn final : public PacketConn {
 public:
  TrojanPacketConn(StreamConnPtr inner, std::string key) : inner_(std::move(inner)), key_(std::move(key)) {}

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return fail(closedConnError());
      trojan::PacketDecoder::Packet p;
      auto st = dec_.next(p);
      if (st == trojan::PacketDecoder::State::Failed) {
        inner_->close();
        co_return fail(dec_.error());
      }
      if (st == trojan::PacketDecoder::State::Packet) {
        if (p.payload.size() > buf.size())
          co_return fail(errorf("trojan: packet of %d bytes does not fit a %d-byte buffer", p.payload.size(), buf.size()));
        if (!p.payload.empty()) std::memcpy(buf.data(), p.payload.data(), p.payload.size());
        co_return std::make_pair(p.payload.size(), p.from);
      }
      if (rbuf_.empty()) rbuf_.resize(16 * 1024);
      auto r = co_await inner_->read(rbuf_);
      if (!r) {
        if (closed_) co_return fail(closedConnError());
        if (r.error().sameAs(eofError()) && dec_.buffered() > 0) co_return fail(errorf("trojan: %w", unexpectedEofError()));
        co_return fail(r.error());
      }
      dec_.feed(std::span<const uint8_t>(rbuf_).first(*r));
    }
  }

  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    if (closed_) co_return fail(closedConnError());
    auto guard = co_await writeMu_.lock();
    out_.clear();
    if (!sentRequest_) {
      if (Error e = trojan::appendRequest(key_, trojan::kCmdUdpAssociate, dst, out_)) co_return fail(e);
    }
    if (Error e = trojan::appendPacket(dst, buf, out_)) co_return fail(e);
    sentRequest_ = true;
    auto w = co_await inner_->write(out_);
    if (!w) co_return fail(w.error());
    co_return buf.size();
  }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    return inner_->close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }

 private:
  StreamConnPtr inner_;
  std::string key_;
  trojan::PacketDecoder dec_;
  std::vector<uint8_t> rbuf_, out_;
  AsyncMutex writeMu_;
  bool sentRequest_ = false, closed_ = false;
};

Task<Result<PacketConnPtr>> listenTrojan(StreamEndpointPtr server, std::shared_ptr<const Settings> s, Context ctx) {
  auto conn = co_await server->connect(ctx);
  if (!conn) co_return fail(conn.error());
  co_return std::make_unique<TrojanPacketConn>(std::move(*conn), s->key);
}

// A packet socket bound to one target.
class BoundPacketConn final : public Conn {
 public:
  BoundPacketConn(PacketConnPtr pc, HostPort dst) : pc_(std::move(pc)), dst_(std::move(dst)) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto r = co_await pc_->readFrom(buf);
    if (!r) co_return fail(r.error());
    co_return r->first;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { return pc_->writeTo(buf, dst_); }
  Error close() override { return pc_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { pc_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { pc_->setWriteDeadline(t); }
  HostPort localAddr() const override { return pc_->localAddr(); }
  HostPort remoteAddr() const override { return dst_; }

 private:
  PacketConnPtr pc_;
  HostPort dst_;
};

Task<Result<ConnPtr>> dialTrojanPacket(StreamEndpointPtr server, std::shared_ptr<const Settings> s, Context ctx,
                                       std::string address) {
  auto target = parseHostPort(address);
  if (!target) co_return fail(errorf("invalid target address: %w", target.error()));
  auto pc = co_await listenTrojan(std::move(server), std::move(s), std::move(ctx));
  if (!pc) co_return fail(pc.error());
  co_return std::make_unique<BoundPacketConn>(std::move(*pc), *target);
}

std::shared_ptr<const Settings> settingsOf(const TrojanOptions& o) {
  return std::make_shared<const Settings>(Settings{trojan::passwordKey(o.password), o.clientDataWait});
}

}  // namespace

StreamDialerPtr newTrojanStreamDialer(StreamEndpointPtr server, TrojanOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const StreamDialer>(StreamDialer{
      info, [server, s = settingsOf(opts)](Context ctx, std::string address) {
        return dialTrojan(server, s, std::move(ctx), std::move(address));
      }});
}

PacketListenerPtr newTrojanPacketListener(StreamEndpointPtr server, TrojanOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const PacketListener>(
      PacketListener{info, [server, s = settingsOf(opts)](Context ctx) { return listenTrojan(server, s, std::move(ctx)); }});
}

PacketDialerPtr newTrojanPacketDialer(StreamEndpointPtr server, TrojanOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const PacketDialer>(PacketDialer{
      info, [server, s = settingsOf(opts)](Context ctx, std::string address) {
        return dialTrojanPacket(server, s, std::move(ctx), std::move(address));
      }});
}

}  // namespace lumarin::proto
