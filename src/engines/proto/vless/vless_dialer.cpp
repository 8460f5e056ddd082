#include "engines/proto/vless/vless_dialer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async_mutex.h"
#include "base/format.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/common/packet_fanout.h"
#include "engines/proto/vless/vless_codec.h"

namespace lumarin::proto {

namespace {

// The first write sends the header and at most this much of the
// application's data in one piece; the rest goes straight from its buffer.
constexpr size_t kFirstWriteCoalesce = 16 * 1024;

const Error& noResponseError() {
  static const Error e =
      Error::wrap("vless: the server closed the connection without a response (user id rejected or target unreachable)",
                  {transportClosedError()});
  return e;
}

// What a connection and a pending header flush share.
struct Session {
  Session(StreamConnPtr in, VlessRequest hdr, std::shared_ptr<DialTrace> tr)
      : inner(std::move(in)), header(hdr), trace(std::move(tr)) {}

  StreamConnPtr inner;
  VlessRequest header;
  bool headerSent = false;
  bool writeClosed = false;  // by closeWrite()
  AsyncMutex writeMu;        // keeps a header flushed alone in front of later writes
  VlessResponseDecoder response;
  std::shared_ptr<DialTrace> trace;
  std::unique_ptr<HeaderFlushTimer> flushTimer;
  bool closed = false;

  void stopTimer() {
    if (flushTimer) flushTimer->cancel();
  }

  // Writes the header (if still pending) with `data` behind it. Called with
  // writeMu held.
  Task<Error> writeWithHeader(std::span<const uint8_t> data) {
    if (closed) co_return closedConnError();
    if (writeClosed && !data.empty()) co_return errorf("vless: write after closeWrite: %w", closedConnError());
    if (headerSent) {
      if (data.empty()) co_return Error{};
      auto w = co_await inner->write(data);
      co_return w ? Error{} : w.error();
    }
    stopTimer();
    headerSent = true;
    size_t first = std::min(data.size(), kFirstWriteCoalesce);
    std::vector<uint8_t> out(header.size + first);
    std::memcpy(out.data(), header.bytes.data(), header.size);
    if (first) std::memcpy(out.data() + header.size, data.data(), first);
    auto w = co_await inner->write(out);
    if (!w) co_return w.error();
    if (first < data.size()) {
      auto rest = co_await inner->write(data.subspan(first));
      if (!rest) co_return rest.error();
    }
    co_return Error{};
  }

  Task<Error> flushHeader() {
    auto lock = co_await writeMu.lock();
    co_return co_await writeWithHeader({});
  }

  // Reads from the carrier; once the response header is through, returns
  // the stream bytes that followed it in buf.
  Task<Result<size_t>> readStream(std::span<uint8_t> buf) {
    for (;;) {
      if (closed) co_return fail(closedConnError());
      auto r = co_await inner->read(buf);
      if (!r) {
        if (response.done() || !r.error().sameAs(eofError())) co_return fail(r.error());
        if (response.atStart()) co_return fail(noResponseError());
        co_return fail(errorf("vless: truncated response header: %w", unexpectedEofError()));
      }
      if (trace) DialTrace::mark(trace->firstByteBack, Runtime::get().clock().now());
      if (response.done()) co_return *r;
      auto used = response.consume(buf.first(*r));
      if (!used) {
        close();
        co_return fail(used.error());
      }
      size_t rest = *r - *used;
      if (rest > 0) {
        std::memmove(buf.data(), buf.data() + *used, rest);
        co_return rest;
      }
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    flushTimer.reset();
    inner->close();
  }
};

Task<void> flushWhenIdle(std::weak_ptr<Session> weak) {
  if (auto s = weak.lock()) co_await s->flushHeader();
}

class ConnBase {
 protected:
  explicit ConnBase(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~ConnBase() { s_->close(); }
  std::shared_ptr<Session> s_;
};

class VlessStreamConn final : public StreamConn, ConnBase {
 public:
  explicit VlessStreamConn(std::shared_ptr<Session> s) : ConnBase(std::move(s)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    auto keep = s_;
    co_return co_await keep->readStream(buf);
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    auto keep = s_;
    auto lock = co_await keep->writeMu.lock();
    if (Error e = co_await keep->writeWithHeader(buf)) co_return fail(e);
    co_return buf.size();
  }

  // VLESS has no end marker of its own, and its servers pass no half-close
  // on to the target: a half-closed carrier would only make them cut the
  // whole connection (at once for a WebSocket close frame, which would lose
  // the answer still on its way). So, as the servers' own clients do, our
  // end stays with us: the header goes if still pending, later writes fail,
  // and the carrier stays open for the answer.
  Task<Error> closeWrite() override {
    auto keep = s_;
    auto lock = co_await keep->writeMu.lock();
    if (Error e = co_await keep->writeWithHeader({})) co_return e;
    keep->writeClosed = true;
    co_return Error{};
  }
  Error closeRead() override { return s_->inner->closeRead(); }
  Error close() override {
    s_->close();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { s_->inner->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { s_->inner->setWriteDeadline(t); }
  HostPort localAddr() const override { return s_->inner->localAddr(); }
  HostPort remoteAddr() const override { return s_->inner->remoteAddr(); }
};

// One datagram per read and write, framed with a length over the stream.
class VlessPacketConn final : public Conn, ConnBase {
 public:
  VlessPacketConn(std::shared_ptr<Session> s, HostPort target) : ConnBase(std::move(s)), target_(std::move(target)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto keep = s_;
    for (;;) {
      if (auto d = datagrams_.next()) {
        // A datagram longer than buf is cut, as a datagram socket does.
        size_t n = std::min(d->size(), buf.size());
        if (n) std::memcpy(buf.data(), d->data(), n);
        co_return n;
      }
      auto space = datagrams_.space();
      auto r = co_await keep->readStream(space);
      if (!r) {
        if (r.error().sameAs(eofError()) && !datagrams_.atBoundary())
          co_return fail(errorf("vless: truncated datagram: %w", unexpectedEofError()));
        co_return fail(r.error());
      }
      datagrams_.commit(*r);
    }
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (buf.size() > kMaxVlessDatagram)
      co_return fail(errorf("vless: datagram of %d bytes is over the limit of %d", buf.size(), kMaxVlessDatagram));
    auto keep = s_;
    auto lock = co_await keep->writeMu.lock();
    frame_.resize(buf.size() + 2);
    encodeVlessDatagram(buf, frame_);
    if (Error e = co_await keep->writeWithHeader(frame_)) co_return fail(e);
    co_return buf.size();
  }

  Error close() override {
    s_->close();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { s_->inner->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { s_->inner->setWriteDeadline(t); }
  HostPort localAddr() const override { return s_->inner->localAddr(); }
  HostPort remoteAddr() const override { return target_; }

 private:
  HostPort target_;
  VlessDatagramDecoder datagrams_;
  std::vector<uint8_t> frame_;
};

struct Dialed {
  std::shared_ptr<Session> session;
  HostPort target;
};

Task<Result<Dialed>> openSession(const StreamEndpointPtr& server, const VlessOptions& opts, VlessCommand cmd,
                                 const Context& ctx, const std::string& address) {
  Dialed d;
  TargetAddress target;
  if (cmd != VlessCommand::Mux) {
    auto hp = parseHostPort(address);
    if (!hp) co_return fail(errorf("invalid target address: %w", hp.error()));
    auto t = encodeTargetAddress(*hp);
    if (!t) co_return fail(t.error());
    target = *t;
    d.target = *hp;
  }
  auto conn = co_await server->connect(ctx);
  if (!conn) co_return fail(conn.error());
  const auto* tr = ctx.value(kDialTrace);
  d.session = std::make_shared<Session>(std::move(*conn), encodeVlessRequest(opts.id, cmd, target), tr ? *tr : nullptr);
  if (opts.timing.silentFor(ctx)) {
    if (Error e = co_await d.session->flushHeader()) {
      d.session->close();
      co_return fail(e);
    }
  } else if (opts.timing.clientDataWait > Duration::zero()) {
    std::weak_ptr<Session> weak = d.session;
    d.session->flushTimer =
        std::make_unique<HeaderFlushTimer>(opts.timing.clientDataWait, [weak] { return flushWhenIdle(weak); });
  }
  co_return d;
}

Task<Result<StreamConnPtr>> dialStream(StreamEndpointPtr server, VlessOptions opts, VlessCommand cmd, Context ctx,
                                       std::string address) {
  auto d = co_await openSession(server, opts, cmd, ctx, address);
  if (!d) co_return fail(d.error());
  co_return std::make_unique<VlessStreamConn>(std::move(d->session));
}

Task<Result<ConnPtr>> dialPacket(StreamEndpointPtr server, VlessOptions opts, Context ctx, std::string address) {
  auto d = co_await openSession(server, opts, VlessCommand::Udp, ctx, address);
  if (!d) co_return fail(d.error());
  co_return std::make_unique<VlessPacketConn>(std::move(d->session), std::move(d->target));
}

}  // namespace

StreamDialerPtr newVlessStreamDialer(StreamEndpointPtr server, VlessOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const StreamDialer>(
      StreamDialer{info, [server = std::move(server), opts = std::move(opts)](Context ctx, std::string address) {
                     return dialStream(server, opts, VlessCommand::Tcp, std::move(ctx), std::move(address));
                   }});
}

PacketDialerPtr newVlessPacketDialer(StreamEndpointPtr server, VlessOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const PacketDialer>(
      PacketDialer{info, [server = std::move(server), opts = std::move(opts)](Context ctx, std::string address) {
                     return dialPacket(server, opts, std::move(ctx), std::move(address));
                   }});
}

PacketListenerPtr newVlessPacketListener(StreamEndpointPtr server, VlessOptions opts) {
  return newFanoutPacketListener(newVlessPacketDialer(std::move(server), std::move(opts)));
}

StreamEndpointPtr newVlessMuxEndpoint(StreamEndpointPtr server, VlessOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{info, [server = std::move(server), opts = std::move(opts)](Context ctx) {
                       return dialStream(server, opts, VlessCommand::Mux, std::move(ctx), std::string());
                     }});
}

}  // namespace lumarin::proto
