#include "engines/proto/vmess/vmess_dialer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/async_mutex.h"
#include "base/format.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/common/packet_fanout.h"
#include "engines/proto/vmess/body_codec.h"

namespace lumarin::proto {

using namespace vmess;

namespace {

// Plaintext sealed per carrier write: several chunks, so that bulk writes
// cost one system call per 64 KiB.
constexpr size_t kWriteBatch = 8 * kMaxChunkPayload;

const Error& noResponseError() {
  static const Error e = Error::wrap(
      "vmess: the server closed the connection without a response (user id rejected, or nothing came from the target)",
      {transportClosedError()});
  return e;
}

// What every connection of one dialer shares.
struct Account {
  Key16 cmdKey;
  BodyFormat format;
  HeaderTiming timing;
  std::function<void(std::span<uint8_t>)> random;

  void fill(std::span<uint8_t> out) const {
    if (random)
      random(out);
    else
      RAND_bytes(out.data(), static_cast<int>(out.size()));
  }
};

// What a connection and a pending header flush share.
struct Session {
  Session(StreamConnPtr in, std::shared_ptr<const Account> acct, const RequestHeader& h, std::shared_ptr<DialTrace> tr)
      : inner(std::move(in)),
        account(std::move(acct)),
        request(h),
        enc(h.format, h.bodyKey, h.bodyIv),
        dec(h.format, responseKeyOf(h.bodyKey), responseIvOf(h.bodyIv)),
        response(responseKeyOf(h.bodyKey), responseIvOf(h.bodyIv), h.responseAuth),
        trace(std::move(tr)) {}

  StreamConnPtr inner;
  std::shared_ptr<const Account> account;
  RequestHeader request;
  BodyEncoder enc;
  BodyDecoder dec;
  ResponseHeaderDecoder response;
  std::shared_ptr<DialTrace> trace;
  bool headerSent = false;
  bool ended = false;  // our end chunk went out
  AsyncMutex writeMu;
  std::unique_ptr<HeaderFlushTimer> flushTimer;
  std::unique_ptr<uint8_t[]> out;
  size_t outCap = 0;
  bool closed = false;

  std::span<uint8_t> outBuffer(size_t need) {
    if (need > outCap) {
      out = std::make_unique_for_overwrite<uint8_t[]>(need);
      outCap = need;
    }
    return {out.get(), need};
  }

  std::vector<uint8_t> sealedHeader() {
    if (flushTimer) flushTimer->cancel();
    headerSent = true;
    auto plain = encodeRequestHeader(request);
    std::array<uint8_t, 12> rnd;
    account->fill(rnd);
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(Runtime::get().clock().wallNow().time_since_epoch()).count();
    return sealRequestHeader(account->cmdKey, plain, now, rnd);
  }

  // Writes the header if still pending, then `data` as body (one chunk per
  // datagram for packets), then the end chunk if asked. Called with writeMu
  // held.
  Task<Error> write(std::span<const uint8_t> data, bool packet, bool end) {
    if (closed) co_return closedConnError();
    if (ended) co_return errorf("vmess: write after the end of the stream: %w", closedConnError());
    std::vector<uint8_t> header;
    if (!headerSent) header = sealedHeader();
    do {
      size_t take = packet ? data.size() : std::min(data.size(), kWriteBatch);
      bool last = take == data.size();
      size_t need = header.size() + enc.maxSealedSize(take) + (packet ? kMaxEndChunkSize : 0) +
                    (end && last ? kMaxEndChunkSize : 0);
      auto buf = outBuffer(need);
      size_t n = 0;
      if (!header.empty()) std::memcpy(buf.data(), header.data(), header.size());
      n += header.size();
      header.clear();
      if (packet)
        n += enc.sealPacket(data, buf.subspan(n));
      else
        n += enc.seal(data.first(take), buf.subspan(n));
      if (end && last) {
        n += enc.sealEnd(buf.subspan(n));
        ended = true;
      }
      data = data.subspan(take);
      if (n == 0) continue;
      auto w = co_await inner->write(buf.first(n));
      if (!w) co_return w.error();
    } while (!data.empty());
    co_return Error{};
  }

  Task<Error> flushHeader() {
    auto lock = co_await writeMu.lock();
    if (headerSent) co_return Error{};
    co_return co_await write({}, false, false);
  }

  // Carrier bytes into the body decoder, the response header taken off first.
  Task<Error> fill() {
    auto space = dec.space();
    if (space.empty()) co_return Error{};
    auto r = co_await inner->read(space);
    if (!r) {
      if (!r.error().sameAs(eofError())) co_return r.error();
      if (!response.done()) {
        if (response.atStart()) co_return noResponseError();
        co_return errorf("vmess: truncated response header: %w", unexpectedEofError());
      }
      if (Error e = dec.finish()) co_return e;
      co_return eofError();
    }
    if (trace) DialTrace::mark(trace->firstByteBack, Runtime::get().clock().now());
    size_t n = *r;
    if (!response.done()) {
      auto used = response.consume(space.first(n));
      if (!used) co_return used.error();
      n -= *used;
      std::memmove(space.data(), space.data() + *used, n);
    }
    dec.commit(n);
    co_return Error{};
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf, bool packet) {
    for (;;) {
      if (closed) co_return fail(closedConnError());
      if (response.done()) {
        auto [n, err, end] = dec.read(buf, packet);
        if (err) {
          close();
          co_return fail(err);
        }
        if (n > 0) co_return n;
        if (end) co_return fail(eofError());
        // Without chunks, past what the decoder holds, read straight into buf.
        if (!dec.chunked() && dec.buffered() == 0) co_return co_await inner->read(buf);
      }
      if (Error e = co_await fill()) {
        if (!e.sameAs(eofError()) && !is(e, closedConnError()) && !is(e, timeoutError())) close();
        co_return fail(e);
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

class VmessStreamConn final : public StreamConn, ConnBase {
 public:
  explicit VmessStreamConn(std::shared_ptr<Session> s) : ConnBase(std::move(s)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    auto keep = s_;
    co_return co_await keep->read(buf, false);
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    auto keep = s_;
    auto lock = co_await keep->writeMu.lock();
    if (buf.empty() && keep->headerSent) co_return 0;
    if (Error e = co_await keep->write(buf, false, false)) co_return fail(e);
    co_return buf.size();
  }
  Task<Error> closeWrite() override {
    auto keep = s_;
    auto lock = co_await keep->writeMu.lock();
    if (keep->ended) co_return Error{};
    if (!keep->request.format.chunked()) {
      // No end marker without chunks; a half-closed carrier would only make
      // the server cut the whole connection (see the VLESS dialer).
      if (Error e = co_await keep->write({}, false, false)) co_return e;
      keep->ended = true;
      co_return Error{};
    }
    co_return co_await keep->write({}, false, true);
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

class VmessPacketConn final : public Conn, ConnBase {
 public:
  VmessPacketConn(std::shared_ptr<Session> s, HostPort target) : ConnBase(std::move(s)), target_(std::move(target)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto keep = s_;
    co_return co_await keep->read(buf, true);
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (buf.size() > kMaxPacketPayload)
      co_return fail(errorf("vmess: datagram of %d bytes is over the limit of %d", buf.size(), kMaxPacketPayload));
    auto keep = s_;
    auto lock = co_await keep->writeMu.lock();
    if (buf.empty() && (keep->headerSent || keep->request.format.chunked())) co_return 0;
    if (Error e = co_await keep->write(buf, true, false)) co_return fail(e);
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
};

struct Dialed {
  std::shared_ptr<Session> session;
  HostPort target;
};

Task<Result<Dialed>> openSession(std::shared_ptr<const Account> acct, StreamEndpointPtr server, Command cmd,
                                 Context ctx, std::string address) {
  Dialed d;
  RequestHeader h;
  h.command = cmd;
  h.format = acct->format;
  if (cmd != Command::Mux) {
    auto hp = parseHostPort(address);
    if (!hp) co_return fail(errorf("invalid target address: %w", hp.error()));
    auto t = encodeTargetAddress(*hp);
    if (!t) co_return fail(t.error());
    h.target = *t;
    d.target = *hp;
  }
  std::array<uint8_t, 16 + 16 + 1 + 1 + 15> rnd;
  acct->fill(rnd);
  std::copy_n(rnd.begin(), 16, h.bodyIv.begin());
  std::copy_n(rnd.begin() + 16, 16, h.bodyKey.begin());
  h.responseAuth = rnd[32];
  h.paddingLen = rnd[33] % 16;
  std::copy_n(rnd.begin() + 34, 15, h.padding.begin());

  auto conn = co_await server->connect(ctx);
  if (!conn) co_return fail(conn.error());
  const auto* tr = ctx.value(kDialTrace);
  d.session = std::make_shared<Session>(std::move(*conn), acct, h, tr ? *tr : nullptr);
  if (acct->timing.silentFor(ctx)) {
    if (Error e = co_await d.session->flushHeader()) {
      d.session->close();
      co_return fail(e);
    }
  } else if (acct->timing.clientDataWait > Duration::zero()) {
    std::weak_ptr<Session> weak = d.session;
    d.session->flushTimer =
        std::make_unique<HeaderFlushTimer>(acct->timing.clientDataWait, [weak] { return flushWhenIdle(weak); });
  }
  co_return d;
}

Task<Result<StreamConnPtr>> dialStream(std::shared_ptr<const Account> acct, StreamEndpointPtr server, Command cmd,
                                       Context ctx, std::string address) {
  auto d = co_await openSession(std::move(acct), std::move(server), cmd, std::move(ctx), std::move(address));
  if (!d) co_return fail(d.error());
  co_return std::make_unique<VmessStreamConn>(std::move(d->session));
}

Task<Result<ConnPtr>> dialPacket(std::shared_ptr<const Account> acct, StreamEndpointPtr server, Context ctx,
                                 std::string address) {
  auto d = co_await openSession(std::move(acct), std::move(server), Command::Udp, std::move(ctx), std::move(address));
  if (!d) co_return fail(d.error());
  co_return std::make_unique<VmessPacketConn>(std::move(d->session), std::move(d->target));
}

std::shared_ptr<const Account> accountOf(const VmessOptions& o) {
  return std::make_shared<const Account>(Account{commandKey(o.id), bodyFormatFor(o.security), o.timing, o.random});
}

}  // namespace

StreamDialerPtr newVmessStreamDialer(StreamEndpointPtr server, VmessOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const StreamDialer>(
      StreamDialer{info, [server = std::move(server), acct = accountOf(opts)](Context ctx, std::string address) {
                     return dialStream(acct, server, Command::Tcp, std::move(ctx), std::move(address));
                   }});
}

PacketDialerPtr newVmessPacketDialer(StreamEndpointPtr server, VmessOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const PacketDialer>(
      PacketDialer{info, [server = std::move(server), acct = accountOf(opts)](Context ctx, std::string address) {
                     return dialPacket(acct, server, std::move(ctx), std::move(address));
                   }});
}

PacketListenerPtr newVmessPacketListener(StreamEndpointPtr server, VmessOptions opts) {
  return newFanoutPacketListener(newVmessPacketDialer(std::move(server), std::move(opts)));
}

StreamEndpointPtr newVmessMuxEndpoint(StreamEndpointPtr server, VmessOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, server->info.firstHop};
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{info, [server = std::move(server), acct = accountOf(opts)](Context ctx) {
                       return dialStream(acct, server, Command::Mux, std::move(ctx), std::string());
                     }});
}

}  // namespace lumarin::proto
