#include "engines/proto/websocket/ws_carrier.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/strconv.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/http_head.h"
#include "engines/proto/websocket/frame_codec.h"

namespace lumarin::proto {

namespace {

using ws::FrameDecoder;
using ws::FrameEncoder;
using ws::Opcode;
using ws::Role;

constexpr size_t kMaxFrameOut = 64 * 1024;
constexpr size_t kFirstRead = 4096;
constexpr size_t kFullRead = 64 * 1024;

std::string acceptFor(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base64::encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

bool isHost(std::string_view k) {
  return k.size() == 4 && std::tolower(static_cast<unsigned char>(k[0])) == 'h' &&
         std::tolower(static_cast<unsigned char>(k[1])) == 'o' && std::tolower(static_cast<unsigned char>(k[2])) == 's' &&
         std::tolower(static_cast<unsigned char>(k[3])) == 't';
}

struct WsSettings {
  WsOptions opts;
  std::string hostFromHeaders;
};

class WsConn final : public StreamConn {
 public:
  WsConn(StreamConnPtr inner, std::shared_ptr<const WsSettings> settings, std::shared_ptr<DialTrace> trace)
      : inner_(std::move(inner)), settings_(std::move(settings)), trace_(std::move(trace)) {}

  // Runs the opening handshake, sending `early` in the early-data header.
  Task<Error> handshake(std::span<const uint8_t> early) {
    const WsOptions& o = settings_->opts;
    uint8_t nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) co_return Error::make("websocket: the random generator failed");
    std::string key = base64::encode(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
    std::string host = o.host;
    if (host.empty()) host = settings_->hostFromHeaders;
    if (host.empty()) host = inner_->remoteAddr().str();
    std::string req = "GET " + (o.path.empty() ? std::string("/") : o.path) + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    if (!early.empty())
      req += o.earlyDataHeader + ": " +
             base64::encode(std::string_view(reinterpret_cast<const char*>(early.data()), early.size()),
                            base64::Encoding::RawURL) +
             "\r\n";
    for (const auto& [k, v] : o.headers)
      if (!isHost(k)) req += k + ": " + v + "\r\n";
    req += "\r\n";
    inner_->setDeadline(Runtime::get().clock().now() + o.handshakeTimeout);
    auto w = co_await inner_->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!w) co_return errorf("websocket: handshake: %w", w.error());
    auto head = co_await readResponseHead(*inner_);
    if (!head) co_return errorf("websocket: handshake: %w", head.error());
    inner_->setDeadline(std::nullopt);
    const ResponseHead& h = head->first;
    if (h.status != 101) co_return errorf("websocket: bad handshake: status %d %s", h.status, h.reason);
    if (!h.fieldHasToken("Upgrade", "websocket") || !h.fieldHasToken("Connection", "upgrade"))
      co_return Error::make("websocket: bad handshake: the server did not upgrade the connection");
    if (h.field("Sec-WebSocket-Accept") != acceptFor(key))
      co_return Error::make("websocket: bad handshake: invalid Sec-WebSocket-Accept");
    auto& rest = head->second;
    rbuf_.assign(rest.begin(), rest.end());
    rend_ = rbuf_.size();
    handshakeDone_ = true;
    co_return Error{};
  }

  Task<Result<size_t>> read(std::span<uint8_t> out) override {
    if (closed_) co_return fail(closedConnError());
    if (out.empty()) co_return 0;
    if (!handshakeDone_)
      if (Error e = co_await lazyHandshake({})) co_return fail(e);
    for (;;) {
      if (closed_) co_return fail(closedConnError());
      if (pendingLen_ > 0) {
        size_t n = std::min(pendingLen_, out.size());
        std::memcpy(out.data(), rbuf_.data() + pendingOff_, n);
        pendingOff_ += n;
        pendingLen_ -= n;
        co_return gotBytes(n);
      }
      if (peerClosed_) co_return fail(eofError());
      // A long frame's payload goes straight into the caller's buffer.
      if (dec_.payloadRemaining() > 0 && rpos_ == rend_) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(dec_.payloadRemaining(), out.size()));
        auto r = co_await inner_->read(out.first(want));
        if (!r) co_return fail(endError(r.error()));
        dec_.consumePayload(*r);
        co_return gotBytes(*r);
      }
      auto ev = dec_.next(std::span<uint8_t>(rbuf_).subspan(rpos_, rend_ - rpos_));
      size_t at = rpos_;
      rpos_ += ev.consumed;
      switch (ev.kind) {
        case FrameDecoder::Kind::Data:
          if (ev.data.empty()) continue;
          pendingOff_ = static_cast<size_t>(ev.data.data() - rbuf_.data());
          pendingLen_ = ev.data.size();
          (void)at;
          continue;
        case FrameDecoder::Kind::Ping:
          if (Error e = co_await answer(Opcode::Pong, ev.data)) co_return fail(e);
          continue;
        case FrameDecoder::Kind::Pong:
          continue;
        case FrameDecoder::Kind::Close:
          peerClosed_ = true;
          // The closing handshake: echo the peer's close unless ours went first.
          co_await answer(Opcode::Close, FrameEncoder::closePayload(1000));
          co_return fail(eofError());
        case FrameDecoder::Kind::Error:
          inner_->close();
          co_return fail(ev.err);
        case FrameDecoder::Kind::NeedMore:
          if (Error e = co_await fill()) co_return fail(endError(e));
          continue;
      }
    }
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    if (!handshakeDone_) {
      size_t early = std::min(buf.size(), settings_->opts.maxEarlyData);
      bool didSend = false;
      if (Error e = co_await lazyHandshake(buf.first(early), &didSend)) co_return fail(e);
      if (didSend) {
        if (early == buf.size()) co_return buf.size();
        auto r = co_await write(buf.subspan(early));
        if (!r) co_return fail(r.error());
        co_return buf.size();
      }
    }
    auto guard = co_await writeMu_.lock();
    if (sentClose_) co_return fail(errorf("websocket: %w", closedConnError()));
    size_t done = 0;
    do {
      size_t n = std::min(kMaxFrameOut, buf.size() - done);
      if (Error e = co_await sendFrameLocked(Opcode::Binary, buf.subspan(done, n))) co_return fail(e);
      done += n;
    } while (done < buf.size());
    co_return buf.size();
  }

  Task<Error> closeWrite() override {
    if (closed_) co_return closedConnError();
    if (!handshakeDone_)
      if (Error e = co_await lazyHandshake({})) co_return e;
    auto guard = co_await writeMu_.lock();
    if (sentClose_) co_return Error{};
    co_return co_await sendFrameLocked(Opcode::Close, FrameEncoder::closePayload(1000));
  }
  Error closeRead() override { return inner_->closeRead(); }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    return inner_->close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }
  HostPort remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  size_t gotBytes(size_t n) {
    if (trace_) {
      DialTrace::mark(trace_->firstByteBack, Runtime::get().clock().now());
      trace_.reset();
    }
    return n;
  }

  // With early data the handshake waits for the first write; a read or a
  // close that comes first runs it with nothing early.
  Task<Error> lazyHandshake(std::span<const uint8_t> early, bool* sentEarly = nullptr) {
    auto guard = co_await hsMu_.lock();
    if (handshakeDone_) co_return Error{};
    if (hsErr_) co_return hsErr_;
    hsErr_ = co_await handshake(early);
    if (hsErr_) {
      inner_->close();
      co_return hsErr_;
    }
    if (sentEarly) *sentEarly = true;
    co_return Error{};
  }

  Error endError(const Error& e) {
    if (closed_) return closedConnError();
    if (e.sameAs(eofError()) && (dec_.inMessage() || rpos_ < rend_)) return unexpectedEofError();
    return e;
  }

  Task<Error> fill() {
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    if (rpos_ > 0 && pendingLen_ == 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (rbuf_.size() < kFirstRead) rbuf_.resize(kFirstRead);
    if (rend_ == rbuf_.size()) rbuf_.resize(std::max(kFullRead, rbuf_.size() * 2));
    auto r = co_await inner_->read(std::span<uint8_t>(rbuf_).subspan(rend_));
    if (!r) co_return r.error();
    rend_ += *r;
    if (rend_ == rbuf_.size() && rbuf_.size() < kFullRead) rbuf_.resize(kFullRead);
    co_return Error{};
  }

  // A control frame from the reading side. A writer that is busy sends it
  // after its own frame, so the reader never waits behind a stalled write.
  Task<Error> answer(Opcode op, std::span<const uint8_t> payload) {
    if (writeMu_.locked()) {
      if (!sentClose_) queued_.push_back({op, std::vector<uint8_t>(payload.begin(), payload.end())});
      co_return Error{};
    }
    auto guard = co_await writeMu_.lock();
    if (sentClose_) co_return Error{};
    co_return co_await sendFrameLocked(op, payload);
  }

  // The caller holds writeMu_. Sends one frame, then any queued control frames.
  Task<Error> sendFrameLocked(Opcode op, std::span<const uint8_t> payload) {
    if (Error e = co_await sendOne(op, payload)) co_return e;
    while (!queued_.empty() && !sentClose_) {
      auto q = std::move(queued_.front());
      queued_.erase(queued_.begin());
      if (Error e = co_await sendOne(q.first, q.second)) co_return e;
    }
    queued_.clear();
    co_return Error{};
  }

  Task<Error> sendOne(Opcode op, std::span<const uint8_t> payload) {
    if (sentClose_) co_return errorf("websocket: %w", closedConnError());
    if (op == Opcode::Close) sentClose_ = true;
    wbuf_.clear();
    if (Error e = enc_.append(op, true, payload, wbuf_)) co_return e;
    auto w = co_await inner_->write(wbuf_);
    if (wbuf_.capacity() > 2 * kMaxFrameOut) std::vector<uint8_t>().swap(wbuf_);
    if (!w) co_return w.error();
    co_return Error{};
  }

  StreamConnPtr inner_;
  std::shared_ptr<const WsSettings> settings_;
  std::shared_ptr<DialTrace> trace_;
  FrameDecoder dec_{Role::Client};
  FrameEncoder enc_{Role::Client};
  std::vector<uint8_t> rbuf_, wbuf_;
  size_t rpos_ = 0, rend_ = 0, pendingOff_ = 0, pendingLen_ = 0;
  std::vector<std::pair<Opcode, std::vector<uint8_t>>> queued_;
  AsyncMutex writeMu_, hsMu_;
  Error hsErr_;
  bool handshakeDone_ = false, peerClosed_ = false, sentClose_ = false, closed_ = false;
};

Task<Result<StreamConnPtr>> eagerHandshake(std::unique_ptr<WsConn> conn) {
  if (Error e = co_await conn->handshake({})) {
    conn->close();
    co_return fail(e);
  }
  co_return StreamConnPtr(std::move(conn));
}

Task<Result<StreamConnPtr>> connectWs(StreamEndpointPtr inner, std::shared_ptr<const WsSettings> settings, Context ctx) {
  auto raw = co_await inner->connect(ctx);
  if (!raw) co_return fail(raw.error());
  std::shared_ptr<DialTrace> trace;
  if (const auto* t = ctx.value(kDialTrace)) trace = *t;
  auto conn = std::make_unique<WsConn>(std::move(*raw), settings, std::move(trace));
  if (settings->opts.maxEarlyData > 0) co_return StreamConnPtr(std::move(conn));
  co_return co_await withContext(ctx, eagerHandshake(std::move(conn)));
}

// "ed=N" in the path's query.
Result<size_t> earlyDataFromPath(std::string_view path) {
  size_t q = path.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = path.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    if (kv.starts_with("ed=")) {
      auto v = parseUint(kv.substr(3), 10, 32);
      if (!v) return fail(errorf("websocket: bad early data size %q", kv.substr(3)));
      return static_cast<size_t>(*v);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}

}  // namespace

Result<StreamEndpointPtr> newWebSocketCarrier(StreamEndpointPtr inner, WsOptions opts) {
  if (opts.path.empty()) opts.path = "/";
  if (!validRequestTarget(opts.path)) return fail(errorf("websocket: invalid path %q", opts.path));
  if (Error e = checkHeaders(opts.headers)) return fail(e);
  if (!validHeaderValue(opts.host) || opts.host.find(' ') != std::string::npos)
    return fail(errorf("websocket: invalid host %q", opts.host));
  if (opts.maxEarlyData > 0 && !validHeaderName(opts.earlyDataHeader))
    return fail(errorf("invalid HTTP header name %q", opts.earlyDataHeader));
  auto ed = earlyDataFromPath(opts.path);
  if (!ed) return fail(ed.error());
  if (*ed > 0 && opts.maxEarlyData == 0) opts.maxEarlyData = *ed;
  auto settings = std::make_shared<WsSettings>();
  for (const auto& [k, v] : opts.headers)
    if (isHost(k)) settings->hostFromHeaders = v;
  settings->opts = std::move(opts);
  std::shared_ptr<const WsSettings> shared = std::move(settings);
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{inner->info, [inner, shared](Context ctx) { return connectWs(inner, shared, std::move(ctx)); }});
}

}  // namespace lumarin::proto
