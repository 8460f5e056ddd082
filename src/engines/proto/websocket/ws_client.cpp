#include "engines/proto/websocket/ws_client.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/tls.h"
#include "base/url.h"
#include "engines/proto/websocket/frame_codec.h"

namespace lumarin::ws {

namespace {

namespace http = boost::beast::http;

constexpr size_t kMaxFrameOut = 64 * 1024;  // stream writes are cut into frames of this size
constexpr size_t kReadBuffer = 16 * 1024;

Error protocolError(std::string_view what) { return Error::make("websocket: " + std::string(what)); }

// The connection state shared by the reading and writing sides; the framing
// itself is the codec's.
class WsCore : public std::enable_shared_from_this<WsCore> {
 public:
  // maxMessage: the longest data message accepted (0: any, for the stream kind).
  WsCore(StreamConnPtr raw, std::vector<uint8_t> leftover, size_t maxMessage)
      : raw_(std::move(raw)), dec_(Role::Client, maxMessage), buf_(std::move(leftover)) {
    end_ = buf_.size();
    if (buf_.size() < kReadBuffer) buf_.resize(kReadBuffer);
  }

  StreamConn& raw() { return *raw_; }

  // Stream kind: the next bytes of data messages; eofError() after the
  // peer's close frame or the end of the stream.
  Task<Result<size_t>> readStream(std::span<uint8_t> out) {
    for (;;) {
      if (pendingLen_ > 0) {
        size_t n = std::min(pendingLen_, out.size());
        std::memcpy(out.data(), buf_.data() + pendingOff_, n);
        pendingOff_ += n;
        pendingLen_ -= n;
        co_return n;
      }
      if (peerClosed_) co_return fail(eofError());
      // A long frame's payload goes straight into the caller's buffer.
      if (dec_.payloadRemaining() > 0 && pos_ == end_) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(dec_.payloadRemaining(), out.size()));
        auto r = co_await raw_->read(out.first(want));
        if (!r) co_return fail(endError(r.error()));
        dec_.consumePayload(*r);
        co_return *r;
      }
      if (Error e = co_await step()) co_return fail(e);
    }
  }

  // Packet kind: one whole message, cut to the caller's buffer like a
  // datagram; a message longer than kMaxPacketMessage fails the connection.
  Task<Result<size_t>> readMessage(std::span<uint8_t> out) {
    std::vector<uint8_t> msg;
    for (;;) {
      if (pendingLen_ > 0 || pendingEnd_) {
        msg.insert(msg.end(), buf_.begin() + static_cast<ptrdiff_t>(pendingOff_),
                   buf_.begin() + static_cast<ptrdiff_t>(pendingOff_ + pendingLen_));
        pendingLen_ = 0;
        if (std::exchange(pendingEnd_, false)) co_return deliver(msg, out);
        continue;
      }
      if (peerClosed_) co_return fail(eofError());
      if (dec_.payloadRemaining() > 0 && pos_ == end_) {
        size_t at = msg.size();
        msg.resize(at + static_cast<size_t>(dec_.payloadRemaining()));
        auto r = co_await raw_->read(std::span<uint8_t>(msg).subspan(at));
        if (!r) co_return fail(endError(r.error()));
        msg.resize(at + *r);
        if (dec_.consumePayload(*r)) co_return deliver(msg, out);
        continue;
      }
      if (Error e = co_await step()) co_return fail(e);
    }
  }

  // One data message (the stream kind cuts large writes into several).
  Task<Result<size_t>> writeData(std::span<const uint8_t> data, bool split) {
    auto guard = co_await writeMu_.lock();
    if (sentClose_) co_return fail(closeSentError());
    size_t done = 0;
    do {
      size_t n = split ? std::min(kMaxFrameOut, data.size() - done) : data.size();
      if (Error e = co_await writeFrame(Opcode::Binary, data.subspan(done, n))) co_return fail(e);
      done += n;
    } while (done < data.size());
    co_return data.size();
  }

  // Sends our close frame once (normal closure).
  Task<Error> sendClose() {
    auto guard = co_await writeMu_.lock();
    co_return co_await sendCloseLocked();
  }

 private:
  static const Error& closeSentError() {
    static const Error e = Error::make("websocket: close sent");
    return e;
  }

  static size_t deliver(const std::vector<uint8_t>& msg, std::span<uint8_t> out) {
    size_t n = std::min(msg.size(), out.size());
    // An empty message has no bytes (and msg no buffer) to copy.
    if (n > 0) std::memcpy(out.data(), msg.data(), n);
    return n;
  }

  // The end of the stream inside a frame is a truncated connection.
  Error endError(const Error& e) const {
    if (e.sameAs(eofError()) && (dec_.inMessage() || dec_.payloadRemaining() > 0 || pos_ < end_))
      return unexpectedEofError();
    return e;
  }

  // Decodes one event from what was read: data becomes pending, control
  // frames are answered, and more is read when the codec needs it.
  Task<Error> step() {
    auto ev = dec_.next(std::span<uint8_t>(buf_).subspan(pos_, end_ - pos_));
    pos_ += ev.consumed;
    switch (ev.kind) {
      case FrameDecoder::Kind::Data:
        pendingOff_ = static_cast<size_t>(ev.data.data() - buf_.data());
        pendingLen_ = ev.data.size();
        pendingEnd_ = ev.messageEnd;
        co_return Error{};
      case FrameDecoder::Kind::Ping: {
        std::vector<uint8_t> payload(ev.data.begin(), ev.data.end());
        auto guard = co_await writeMu_.lock();
        if (sentClose_) co_return Error{};
        co_return co_await writeFrame(Opcode::Pong, payload);
      }
      case FrameDecoder::Kind::Pong:
        co_return Error{};
      case FrameDecoder::Kind::Close: {
        peerClosed_ = true;
        // The closing handshake: echo it unless ours went first.
        auto guard = co_await writeMu_.lock();
        (void)co_await sendCloseLocked();
        co_return Error{};
      }
      case FrameDecoder::Kind::Error:
        co_return ev.err;
      case FrameDecoder::Kind::NeedMore:
        co_return endError(co_await fill());
    }
    co_return Error{};
  }

  // Reads more, first moving what is left to the front (never under
  // pending data, which points into the buffer).
  Task<Error> fill() {
    if (pendingLen_ == 0 && pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    auto r = co_await raw_->read(std::span<uint8_t>(buf_).subspan(end_));
    if (!r) co_return r.error();
    end_ += *r;
    co_return Error{};
  }

  // The caller holds writeMu_.
  Task<Error> sendCloseLocked() {
    if (sentClose_) co_return Error{};
    sentClose_ = true;
    co_return co_await writeFrame(Opcode::Close, FrameEncoder::closePayload(1000));
  }

  // Writes one masked frame; the caller holds writeMu_.
  Task<Error> writeFrame(Opcode op, std::span<const uint8_t> payload) {
    out_.clear();
    if (Error e = enc_.append(op, true, payload, out_)) co_return e;
    auto r = co_await raw_->write(out_);
    if (out_.capacity() > 2 * kMaxFrameOut) std::vector<uint8_t>().swap(out_);
    if (!r) co_return r.error();
    co_return Error{};
  }

  StreamConnPtr raw_;
  FrameDecoder dec_;
  FrameEncoder enc_{Role::Client};
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0, pendingOff_ = 0, pendingLen_ = 0;
  bool pendingEnd_ = false, peerClosed_ = false, sentClose_ = false;
  AsyncMutex writeMu_;
  std::vector<uint8_t> out_;
};

// Stream kind. Closing a WebSocket normally writes a close frame, which
// must not race a pending read or write on the same connection; so close()
// looks at what is in progress: nothing — close normally (close frame, then
// the stream); a read only — close the writing direction, then the raw
// stream, which ends the read; a write — close the raw stream only.
class StreamConnImpl final : public StreamConn {
 public:
  StreamConnImpl(std::shared_ptr<WsCore> core, std::shared_ptr<TaskGroup> closer)
      : core_(std::move(core)), closer_(std::move(closer)) {}
  ~StreamConnImpl() override { close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    ++reads_;
    auto r = co_await core_->readStream(buf);
    --reads_;
    if (!r && closed_) co_return fail(closedConnError());
    co_return r;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    ++writes_;
    auto r = co_await core_->writeData(buf, true);
    --writes_;
    if (!r && closed_) co_return fail(closedConnError());
    co_return r;
  }
  Task<Error> closeWrite() override {
    if (closed_) co_return Error{};
    ++writes_;
    Error e = co_await core_->sendClose();
    --writes_;
    co_return e;
  }
  Error closeRead() override {
    if (closed_) return {};
    return core_->raw().closeRead();
  }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    // Nothing in progress, or a read only: say goodbye, then close; with no
    // owner for that goodbye (or one that is stopping), close at once.
    if (writes_ > 0 || !closer_ || !closer_->spawn(closeGracefully(core_), "websocket close"))
      return core_->raw().close();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { core_->raw().setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { core_->raw().setWriteDeadline(t); }
  HostPort localAddr() const override { return core_->raw().localAddr(); }
  HostPort remoteAddr() const override { return core_->raw().remoteAddr(); }

 private:
  // The raw stream is closed however the goodbye ends, also when its owner
  // cancels it.
  struct CloseRaw {
    std::shared_ptr<WsCore> core;
    ~CloseRaw() { core->raw().close(); }
  };
  static Task<void> closeGracefully(std::shared_ptr<WsCore> core) {
    CloseRaw guard{core};
    core->raw().setWriteDeadline(Runtime::get().clock().now() + std::chrono::seconds(2));
    co_await core->sendClose();
  }

  std::shared_ptr<WsCore> core_;
  std::shared_ptr<TaskGroup> closer_;
  bool closed_ = false;
  int reads_ = 0, writes_ = 0;
};

class PacketConnImpl final : public Conn {
 public:
  explicit PacketConnImpl(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}
  ~PacketConnImpl() override { close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    auto r = co_await core_->readMessage(buf);
    if (!r && closed_) co_return fail(closedConnError());
    co_return r;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    co_return co_await core_->writeData(buf, false);
  }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    return core_->raw().close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { core_->raw().setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { core_->raw().setWriteDeadline(t); }
  HostPort localAddr() const override { return core_->raw().localAddr(); }
  HostPort remoteAddr() const override { return core_->raw().remoteAddr(); }

 private:
  std::shared_ptr<WsCore> core_;
  bool closed_ = false;
};

std::string acceptKey(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base64::encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool hasToken(std::string_view header, std::string_view token) {
  size_t i = 0;
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view t = header.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() == token.size() &&
        std::equal(t.begin(), t.end(), token.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
    i = j + 1;
  }
  return false;
}

Task<Result<std::shared_ptr<WsCore>>> handshake(Context ctx, ClientOptions opts, size_t maxMessage) {
  auto u = parseUrl(opts.url);
  if (!u) co_return fail(u.error());
  bool secure;
  if (u->scheme == "ws" || u->scheme == "http") secure = false;
  else if (u->scheme == "wss" || u->scheme == "https") secure = true;
  else co_return fail(protocolError(format("unsupported URL scheme %q", u->scheme)));
  std::string target = u->rawPath.empty() ? "/" : u->rawPath;
  if (!u->rawQuery.empty()) target += "?" + u->rawQuery;
  // Nothing may end a line of the request early: a CR or LF in the target
  // or a header would let the text add headers of its own.
  if (hasLineBreak(target)) co_return fail(protocolError("invalid request target"));
  for (const auto& [k, v] : opts.headers)
    if (k.empty() || hasLineBreak(k) || hasLineBreak(v) || k.find(':') != std::string::npos)
      co_return fail(protocolError(format("invalid header field %q", k)));

  auto raw = co_await opts.openStream(ctx);
  if (!raw) co_return fail(raw.error());
  StreamConnPtr conn = std::move(*raw);
  if (secure) {
    TlsClientOptions tlsOpts;
    tlsOpts.serverName = u->hostname();
    tlsOpts.alpn.push_back(std::string("http/1.1"));
    auto tls = co_await tlsClient(std::move(conn), std::move(tlsOpts));
    if (!tls) co_return fail(errorf("failed to WebSocket dial: %w", tls.error()));
    conn = std::move(*tls);
  }

  std::array<uint8_t, 16> nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    co_return fail(protocolError("the random generator failed"));
  std::string key = base64::encode(std::string_view(reinterpret_cast<char*>(nonce.data()), nonce.size()));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + u->host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : opts.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  auto w = co_await conn->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return fail(errorf("failed to WebSocket dial: %w", w.error()));

  http::response_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.skip(true);  // a 101 answer has no body
  std::vector<uint8_t> buf(16 * 1024);
  size_t have = 0;
  while (!parser.is_header_done()) {
    if (have == buf.size()) co_return fail(protocolError("handshake response too large"));
    auto r = co_await conn->read(std::span<uint8_t>(buf).subspan(have));
    if (!r) co_return fail(errorf("failed to WebSocket dial: failed to read handshake response: %w", r.error()));
    have += *r;
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(buf.data(), have), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec) co_return fail(errorf("failed to WebSocket dial: bad handshake response: %s", ec.message()));
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  const auto& res = parser.get();
  if (res.result_int() != 101)
    co_return fail(protocolError(
        format("failed to WebSocket dial: expected handshake response status code 101 but got %d", res.result_int())));
  if (!hasToken(std::string(res[http::field::upgrade]), "websocket") ||
      !hasToken(std::string(res[http::field::connection]), "upgrade"))
    co_return fail(protocolError("failed to WebSocket dial: the server did not upgrade the connection"));
  if (std::string(res["Sec-WebSocket-Accept"]) != acceptKey(key))
    co_return fail(protocolError("failed to WebSocket dial: invalid Sec-WebSocket-Accept"));
  buf.resize(have);
  co_return std::make_shared<WsCore>(std::move(conn), std::move(buf), maxMessage);
}

}  // namespace

Task<Result<StreamConnPtr>> dialStream(Context ctx, ClientOptions opts) {
  std::shared_ptr<TaskGroup> closer = opts.tasks;
  auto core = co_await withContext(ctx, handshake(ctx, std::move(opts), 0));
  if (!core) co_return fail(core.error());
  co_return std::make_unique<StreamConnImpl>(std::move(*core), std::move(closer));
}

Task<Result<ConnPtr>> dialPacket(Context ctx, ClientOptions opts) {
  auto core = co_await withContext(ctx, handshake(ctx, std::move(opts), kMaxPacketMessage));
  if (!core) co_return fail(core.error());
  co_return std::make_unique<PacketConnImpl>(std::move(*core));
}

}  // namespace lumarin::ws
