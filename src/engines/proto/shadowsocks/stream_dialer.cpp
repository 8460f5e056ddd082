#include "engines/proto/shadowsocks/stream_dialer.h"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/readable_wait.h"
#include "base/task_group.h"
#include "engines/proto/shadowsocks/socks_address.h"
#include "engines/proto/shadowsocks/stream_codec.h"

namespace lumarin::ss {

namespace {

// Plaintext sealed per write to the underlying stream: several whole chunks,
// so that bulk writes cost one system call per ~128 KiB.
constexpr size_t kWriteBatch = 8 * kMaxPayloadSize;

// The state of one connection. The connection object owns it; a pending
// header flush holds it too, so the flush never outlives its socket.
struct Session {
  Session(StreamConnPtr in, const Key& key, std::span<const uint8_t> salt, SocksAddress hdr)
      : inner(std::move(in)),
        readable(dynamic_cast<ReadableWait*>(inner.get())),
        enc(key, salt),
        dec(key),
        header(hdr),
        flushDone(Runtime::get().executor()) {
    flushDone.expires_at(asio::steady_timer::time_point::max());
  }

  enum class Header { Pending, Flushing, Sent };

  StreamConnPtr inner;
  // Set when the socket can say it is readable: a quiet connection then
  // waits without a receive buffer.
  ReadableWait* readable;
  StreamEncoder enc;
  StreamDecoder dec;
  SocksAddress header;
  Header headerState = Header::Pending;
  Error flushErr;  // the failure of a header sent alone, for the next write
  std::shared_ptr<TimerHandle> waitTimer;
  asio::steady_timer flushDone;  // cancelled when a header flush ends
  std::unique_ptr<uint8_t[]> out;
  size_t outCap = 0;
  bool closed = false;
  // The header flush when the application stays silent; made only then, and
  // cancelled by close().
  std::unique_ptr<TaskGroup> flushTask;

  // Whether the connection holds nothing it is reading; it then waits
  // without a receive buffer or cipher contexts (some 4 KiB a quiet flow),
  // which come back with the next bytes either way.
  bool quiet() {
    if (!dec.releaseIdleBuffer()) return false;
    dec.releaseCipher();
    enc.releaseCipher();
    return true;
  }

  std::span<uint8_t> outBuffer(size_t need) {
    if (need > outCap) {
      out = std::make_unique_for_overwrite<uint8_t[]>(need);
      outCap = need;
    }
    return {out.get(), need};
  }

  // Seals head||data in batches and writes each batch once.
  Task<Error> sealAndWrite(std::span<const uint8_t> head, std::span<const uint8_t> data) {
    do {
      size_t take = std::min(data.size(), kWriteBatch - head.size());
      auto buf = outBuffer(enc.sealedSize(head.size() + take));
      size_t n = enc.seal(head, data.first(take), buf);
      auto w = co_await inner->write(buf.first(n));
      if (!w) co_return w.error();
      head = {};
      data = data.subspan(take);
    } while (!data.empty());
    co_return Error{};
  }

  // Sends the header alone if it is still pending; waits for a flush that is
  // under way.
  Task<Error> flushHeader() {
    if (headerState == Header::Flushing) {
      co_await flushDone.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return flushErr;
    }
    if (headerState == Header::Sent) co_return flushErr;
    headerState = Header::Flushing;
    if (waitTimer) waitTimer->cancel();
    flushErr = co_await sealAndWrite(header.span(), {});
    headerState = Header::Sent;
    flushDone.cancel();
    co_return flushErr;
  }

  void close() {
    if (closed) return;
    closed = true;
    if (waitTimer) waitTimer->cancel();
    if (flushTask) flushTask->cancel();
    inner->close();
    flushDone.cancel();
  }
};

// A flush cancelled halfway (the connection closed) leaves no writer waiting
// for it.
struct UnblockFlushWaiters {
  Session& s;
  ~UnblockFlushWaiters() {
    if (s.headerState != Session::Header::Flushing) return;
    s.flushErr = closedConnError();
    s.headerState = Session::Header::Sent;
    s.flushDone.cancel();
  }
};

Task<void> flushWhenIdle(std::shared_ptr<Session> s) {
  if (s->closed || s->headerState != Session::Header::Pending) co_return;
  UnblockFlushWaiters guard{*s};
  co_await s->flushHeader();
}

class ShadowsocksStreamConn final : public StreamConn, public ReadableWait {
 public:
  explicit ShadowsocksStreamConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~ShadowsocksStreamConn() override { s_->close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    Session& s = *s_;
    if (buf.empty()) co_return 0;
    for (;;) {
      if (s.closed) co_return fail(closedConnError());
      auto [n, err] = s.dec.read(buf);
      if (err) {
        s.close();
        co_return fail(err);
      }
      if (n > 0) co_return n;
      if (s.readable && s.quiet()) {
        if (Error e = co_await s.readable->waitReadable()) co_return fail(e);
        if (s.closed) co_return fail(closedConnError());
      }
      auto space = s.dec.space();
      auto r = co_await s.inner->read(space);
      if (!r) {
        if (!r.error().sameAs(eofError())) co_return fail(r.error());
        if (Error e = s.dec.finish()) {
          s.close();
          co_return fail(e);
        }
        co_return fail(eofError());
      }
      s.dec.commit(*r);
    }
  }

  // Waits on the socket only while nothing is held; bytes of a partial
  // chunk already here let the caller read (it may then wait for the rest).
  Task<Error> waitReadable() override {
    auto keep = s_;
    if (keep->closed || !keep->readable || !keep->quiet()) co_return Error{};
    co_return co_await keep->readable->waitReadable();
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    Session& s = *s_;
    if (s.closed) co_return fail(closedConnError());
    if (buf.empty()) {
      // Sends a pending header alone.
      auto keep = s_;
      if (Error e = co_await keep->flushHeader()) co_return fail(e);
      co_return 0;
    }
    if (s.headerState == Session::Header::Flushing)
      co_await s.flushDone.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s.flushErr) co_return fail(s.flushErr);
    std::span<const uint8_t> head;
    if (s.headerState == Session::Header::Pending) {
      if (s.waitTimer) s.waitTimer->cancel();
      s.headerState = Session::Header::Sent;
      head = s.header.span();
    }
    if (Error e = co_await s.sealAndWrite(head, buf)) co_return fail(e);
    co_return buf.size();
  }

  Task<Error> closeWrite() override {
    auto keep = s_;
    if (Error e = co_await keep->flushHeader()) co_return e;
    co_return co_await keep->inner->closeWrite();
  }
  Error closeRead() override { return s_->inner->closeRead(); }
  Error close() override {
    if (s_->closed) return {};
    s_->close();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { s_->inner->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { s_->inner->setWriteDeadline(t); }
  HostPort localAddr() const override { return s_->inner->localAddr(); }
  HostPort remoteAddr() const override { return s_->inner->remoteAddr(); }

 private:
  std::shared_ptr<Session> s_;
};

Task<Result<StreamConnPtr>> dialShadowsocks(StreamEndpointPtr endpoint, Key key, StreamDialerOptions opts, Context ctx,
                                            std::string address) {
  auto header = encodeSocksAddress(address);
  if (!header) co_return fail(header.error());
  std::array<uint8_t, kMaxKeySize> salt{};
  std::span<uint8_t> saltSpan(salt.data(), key.saltSize());
  if (Error e = (opts.salts ? opts.salts : randomSaltGenerator())->getSalt(saltSpan))
    co_return fail(errorf("failed to generate salt: %w", e));
  auto conn = co_await endpoint->connect(ctx);
  if (!conn) co_return fail(conn.error());
  auto s = std::make_shared<Session>(std::move(*conn), key, saltSpan, *header);
  if (opts.holdHeaderForWrite) {
    // The first write sends it.
  } else if (opts.clientDataWait <= Duration::zero()) {
    if (Error e = co_await s->flushHeader()) {
      s->close();
      co_return fail(e);
    }
  } else {
    std::weak_ptr<Session> weak = s;
    s->waitTimer = Runtime::get().clock().callAfter(opts.clientDataWait, [weak] {
      auto live = weak.lock();
      if (!live || live->closed) return;
      live->flushTask = std::make_unique<TaskGroup>("shadowsocks request header");
      live->flushTask->spawn(flushWhenIdle(live), "shadowsocks request header");
    });
  }
  co_return std::make_unique<ShadowsocksStreamConn>(std::move(s));
}

}  // namespace

StreamDialerPtr newShadowsocksStreamDialer(StreamEndpointPtr serverEndpoint, Key key, SaltGeneratorPtr salts) {
  return newShadowsocksStreamDialer(std::move(serverEndpoint), std::move(key), StreamDialerOptions{std::move(salts)});
}

StreamDialerPtr newShadowsocksStreamDialer(StreamEndpointPtr serverEndpoint, Key key, StreamDialerOptions opts) {
  ConnectionProviderInfo info{ConnType::Tunneled, serverEndpoint->info.firstHop};
  return std::make_shared<const StreamDialer>(
      StreamDialer{info, [endpoint = std::move(serverEndpoint), key = std::move(key), opts = std::move(opts)](
                             Context ctx, std::string address) {
                     return dialShadowsocks(endpoint, key, opts, std::move(ctx), std::move(address));
                   }});
}

}  // namespace lumarin::ss
