#include "engines/proto/tls/tls_carrier.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/format.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/tls/client_hello.h"

namespace lumarin::proto {

namespace {

// The receive buffer starts small so an idle connection holds little; it
// grows to kFullRead once a read fills it.
constexpr size_t kFirstRead = 4096;
constexpr size_t kFullRead = 64 * 1024;
// Plaintext sealed per flush of a large write.
constexpr size_t kWriteSlice = 64 * 1024;

Error tlsFailure(std::string text) { return Error::wrap("tls: " + std::move(text), {tlsHandshakeError()}); }

// OpenSSL's first queued reason, cleared.
std::string opensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "internal error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "error " + std::to_string(ERR_GET_REASON(e));
}

bool isIPLiteral(std::string_view s) {
  unsigned char buf[16];
  std::string z(s);
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// The roots of every carrier: the system's plus added anchors.
struct Roots {
  std::mutex mu;
  X509_STORE* store = nullptr;
  ~Roots() { X509_STORE_free(store); }
  X509_STORE* get() {
    if (!store) {
      store = X509_STORE_new();
      if (store) X509_STORE_set_default_paths(store);
      ERR_clear_error();
    }
    return store;
  }
};

// One carrier's OpenSSL context and settings, shared by its connections.
struct CarrierTls {
  SSL_CTX* ctx = nullptr;
  TlsOptions opts;
  std::string alpnWire;
  ~CarrierTls() { SSL_CTX_free(ctx); }
};

// Our BIO: OpenSSL reads records from the connection's receive buffer and
// writes them to its send buffer; no system call is made inside OpenSSL.
struct BioBuffers {
  const uint8_t* in = nullptr;
  size_t inLen = 0;
  std::vector<uint8_t>* out = nullptr;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* buf = static_cast<BioBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  buf->out->insert(buf->out->end(), data, data + len);
  return len;
}

int bioRead(BIO* b, char* data, int len) {
  auto* buf = static_cast<BioBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (buf->inLen == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  size_t n = std::min(buf->inLen, static_cast<size_t>(len));
  std::memcpy(data, buf->in, n);
  buf->in += n;
  buf->inLen -= n;
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumarin stream");
    BIO_meth_set_write(mm, bioWrite);
    BIO_meth_set_read(mm, bioRead);
    BIO_meth_set_ctrl(mm, bioCtrl);
    BIO_meth_set_create(mm, bioCreate);
    return mm;
  }();
  return m;
}

class TlsConnImpl final : public TlsStreamConn {
 public:
  TlsConnImpl(StreamConnPtr inner, std::shared_ptr<const CarrierTls> carrier, std::shared_ptr<DialTrace> trace)
      : inner_(std::move(inner)), carrier_(std::move(carrier)), trace_(std::move(trace)) {
    bufs_.out = &out_;
  }
  ~TlsConnImpl() override {
    if (ssl_) SSL_free(ssl_);
  }

  Error setup() {
    ssl_ = SSL_new(carrier_->ctx);
    if (!ssl_) return tlsFailure("cannot make a connection: " + opensslReason());
    BIO* bio = BIO_new(bioMethod());
    if (!bio) return tlsFailure("cannot make a connection: " + opensslReason());
    BIO_set_data(bio, &bufs_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    const TlsOptions& o = carrier_->opts;
    if (!o.serverName.empty()) {
      bool ip = isIPLiteral(o.serverName);
      if (!ip) SSL_set_tlsext_host_name(ssl_, o.serverName.c_str());
      if (!o.allowInsecure) {
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), o.serverName.c_str())
                    : SSL_set1_host(ssl_, o.serverName.c_str());
        if (ok != 1) return tlsFailure("bad server name " + o.serverName);
      }
    }
    if (trace_) {
      SSL_set_msg_callback(ssl_, onMessage);
      SSL_set_msg_callback_arg(ssl_, this);
    }
    return {};
  }

  Task<Error> handshake() {
    for (;;) {
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      if (Error e = co_await flushOut()) co_return e;
      if (rc == 1) break;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        if (Error e = co_await fillIn()) co_return e;
        continue;
      }
      co_return handshakeError();
    }
    if (trace_) SSL_set_msg_callback(ssl_, nullptr);
    // The handshake's flights are sent; their buffers are not needed.
    std::vector<uint8_t>().swap(out_);
    std::vector<uint8_t>().swap(sending_);
    co_return checkPins();
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    if (buf.empty()) co_return 0;
    for (;;) {
      if (peerClosed_) co_return fail(eofError());
      ERR_clear_error();
      size_t got = 0;
      int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      // Reading may have produced records to send (a key update answer).
      if (!out_.empty()) {
        if (Error e = co_await flushIfFree()) co_return fail(e);
      }
      if (rc == 1) {
        // Servers often send small records (2 KiB each is common): what has
        // already arrived goes to the caller in one read, not a record per
        // read, so a relay behind us writes it on in one piece.
        while (got < buf.size() && out_.empty() && (SSL_pending(ssl_) > 0 || bufs_.inLen > 0)) {
          size_t more = 0;
          ERR_clear_error();
          if (SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &more) != 1) {
            // A partial record or the end: the next read meets it.
            ERR_clear_error();
            break;
          }
          got += more;
        }
        if (!out_.empty()) {
          if (Error e = co_await flushIfFree()) co_return fail(e);
        }
        // OpenSSL keeps its 16 KiB record buffers after use; an idle
        // connection gives them back (the call keeps buffers that hold data).
        if (SSL_pending(ssl_) == 0) SSL_free_buffers(ssl_);
        co_return got;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        if (Error e = co_await fillIn()) {
          if (e.sameAs(eofError())) {
            // A server may end the stream without close_notify.
            peerClosed_ = true;
          }
          if (closed_) co_return fail(closedConnError());
          co_return fail(e);
        }
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        peerClosed_ = true;
        co_return fail(eofError());
      }
      if (closed_) co_return fail(closedConnError());
      co_return fail(Error::make("tls: " + opensslReason()));
    }
  }

  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    auto guard = co_await writeMu_.lock();
    if (writeErr_) co_return fail(writeErr_);
    if (sentClose_) co_return fail(errorf("tls: %w", closedConnError()));
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = std::min(kWriteSlice, buf.size() - done);
      ERR_clear_error();
      size_t wrote = 0;
      if (SSL_write_ex(ssl_, buf.data() + done, n, &wrote) != 1) {
        writeErr_ = Error::make("tls: " + opensslReason());
        co_return fail(writeErr_);
      }
      done += wrote;
      if (Error e = co_await flushHeld()) co_return fail(e);
    }
    SSL_free_buffers(ssl_);
    co_return done;
  }

  Task<Error> closeWrite() override {
    if (closed_) co_return closedConnError();
    {
      auto guard = co_await writeMu_.lock();
      if (!sentClose_) {
        sentClose_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        if (Error e = co_await flushHeld()) co_return e;
      }
    }
    co_return co_await inner_->closeWrite();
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

  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  std::string tlsVersion() const override { return SSL_get_version(ssl_); }

 private:
  static void onMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
    auto* self = static_cast<TlsConnImpl*>(arg);
    if (writeP || contentType != SSL3_RT_HANDSHAKE || len == 0 || !self->trace_) return;
    if (static_cast<const uint8_t*>(buf)[0] == SSL3_MT_SERVER_HELLO)
      DialTrace::mark(self->trace_->serverHelloSeen, Runtime::get().clock().now());
  }

  // Why a handshake step failed: the inner stream's error, the certificate
  // check, or TLS itself.
  Error handshakeError() {
    if (innerErr_) return innerErr_;
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return tlsFailure(std::string("failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    }
    return tlsFailure(opensslReason());
  }

  Error checkPins() {
    const auto& pins = carrier_->opts.pinnedCertSha256;
    if (pins.empty()) return {};
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    int n = chain ? sk_X509_num(chain) : 0;
    for (int i = 0; i < n; ++i) {
      X509* cert = sk_X509_value(chain, i);
      std::array<uint8_t, 32> d{};
      unsigned int len = 0;
      if (X509_digest(cert, EVP_sha256(), d.data(), &len) != 1 || len != 32) continue;
      if (std::find(pins.begin(), pins.end(), d) != pins.end()) return {};
    }
    return tlsFailure("no certificate of the server matches a pinned digest");
  }

  // Receives more bytes from the inner stream for OpenSSL; keeps what it
  // has not taken yet.
  Task<Error> fillIn() {
    size_t keep = bufs_.inLen;
    if (keep > 0 && bufs_.in != in_.data()) std::memmove(in_.data(), bufs_.in, keep);
    if (in_.size() < kFirstRead) in_.resize(kFirstRead);
    if (keep == in_.size()) in_.resize(in_.size() * 2);
    auto r = co_await inner_->read(std::span<uint8_t>(in_).subspan(keep));
    if (!r) {
      bufs_.in = in_.data();
      bufs_.inLen = keep;
      if (!innerErr_) innerErr_ = r.error();
      co_return r.error();
    }
    size_t have = keep + *r;
    if (have == in_.size() && in_.size() < kFullRead) in_.resize(kFullRead);
    bufs_.in = in_.data();
    bufs_.inLen = have;
    co_return Error{};
  }

  // Sends what OpenSSL has produced. During the handshake nothing else
  // writes; afterwards the caller holds writeMu_.
  Task<Error> flushOut() {
    while (!out_.empty()) {
      sending_.swap(out_);
      out_.clear();
      auto w = co_await inner_->write(sending_);
      sending_.clear();
      if (!w) {
        if (!innerErr_) innerErr_ = w.error();
        writeErr_ = w.error();
        co_return w.error();
      }
      if (trace_ && !clientHelloMarked_) {
        clientHelloMarked_ = true;
        DialTrace::mark(trace_->clientHelloSent, Runtime::get().clock().now());
      }
    }
    co_return Error{};
  }
  Task<Error> flushHeld() {
    if (writeErr_) co_return writeErr_;
    co_return co_await flushOut();
  }
  // From the reading side: flush now if no writer is busy; a busy writer
  // sends these bytes after its own before it lets go.
  Task<Error> flushIfFree() {
    if (writeMu_.locked()) co_return Error{};
    auto guard = co_await writeMu_.lock();
    co_return co_await flushHeld();
  }

  StreamConnPtr inner_;
  std::shared_ptr<const CarrierTls> carrier_;
  std::shared_ptr<DialTrace> trace_;
  SSL* ssl_ = nullptr;
  BioBuffers bufs_;
  std::vector<uint8_t> in_, out_, sending_;
  AsyncMutex writeMu_;
  Error innerErr_, writeErr_;
  bool closed_ = false, peerClosed_ = false, sentClose_ = false, clientHelloMarked_ = false;
};

Task<Result<StreamConnPtr>> handshakeOver(StreamConnPtr raw, std::shared_ptr<const CarrierTls> carrier,
                                          std::shared_ptr<DialTrace> trace) {
  auto conn = std::make_unique<TlsConnImpl>(std::move(raw), carrier, std::move(trace));
  if (Error e = conn->setup()) co_return fail(e);
  conn->setDeadline(Runtime::get().clock().now() + carrier->opts.handshakeTimeout);
  if (Error e = co_await conn->handshake()) {
    conn->close();
    co_return fail(e);
  }
  conn->setDeadline(std::nullopt);
  co_return StreamConnPtr(std::move(conn));
}

Task<Result<StreamConnPtr>> connectTls(StreamEndpointPtr inner, std::shared_ptr<const CarrierTls> carrier, Context ctx) {
  auto raw = co_await inner->connect(ctx);
  if (!raw) co_return fail(raw.error());
  std::shared_ptr<DialTrace> trace;
  if (const auto* t = ctx.value(kDialTrace)) trace = *t;
  co_return co_await withContext(ctx, handshakeOver(std::move(*raw), std::move(carrier), std::move(trace)));
}

}  // namespace

Result<StreamEndpointPtr> newTlsCarrier(StreamEndpointPtr inner, TlsOptions opts) {
  auto shape = helloShapeFor(opts.fingerprint);
  if (!shape) return fail(shape.error());
  if (opts.serverName.empty() && !opts.allowInsecure)
    return fail(Error::make("tls: a server name is required unless allowInsecure is set"));
  auto carrier = std::make_shared<CarrierTls>();
  for (const auto& p : opts.alpn) {
    if (p.empty() || p.size() > 255) return fail(errorf("tls: bad ALPN protocol %q", p));
    carrier->alpnWire += static_cast<char>(p.size());
    carrier->alpnWire += p;
  }
  carrier->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* c = carrier->ctx;
  if (!c) return fail(Error::make("tls: cannot make a client context: " + opensslReason()));
  {
    auto& r = Runtime::get().service<Roots>();
    std::lock_guard lk(r.mu);
    X509_STORE* store = r.get();
    if (!store) return fail(Error::make("tls: cannot make the certificate store"));
    SSL_CTX_set1_cert_store(c, store);
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (Error e = applyHelloShape(c, *shape)) return fail(e);
  // Renegotiation is refused; record buffers are released once empty.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(c, opts.allowInsecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!carrier->alpnWire.empty() &&
      SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(carrier->alpnWire.data()),
                              static_cast<unsigned>(carrier->alpnWire.size())) != 0)
    return fail(Error::make("tls: cannot set ALPN: " + opensslReason()));
  carrier->opts = std::move(opts);
  std::shared_ptr<const CarrierTls> shared = std::move(carrier);
  return std::make_shared<const StreamEndpoint>(StreamEndpoint{
      inner->info, [inner, shared](Context ctx) { return connectTls(inner, shared, std::move(ctx)); }});
}

Error addTlsCarrierTrustedCertificatesPEM(std::string_view pem) {
  auto& r = Runtime::get().service<Roots>();
  std::lock_guard lk(r.mu);
  X509_STORE* store = r.get();
  if (!store) return Error::make("tls: cannot make the certificate store");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error::make("tls: cannot read certificates");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Error::make("tls: no certificate in PEM input");
  return {};
}

Result<std::array<uint8_t, 32>> parseCertDigest(std::string_view text) {
  std::array<uint8_t, 32> d{};
  std::string hex;
  for (char c : text)
    if (c != ':') hex += c;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [&](char c) { return nibble(c) >= 0; })) {
    for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return d;
  }
  auto raw = base64::decode(text);
  if (raw && raw->size() == 32) {
    std::memcpy(d.data(), raw->data(), 32);
    return d;
  }
  return fail(errorf("tls: bad certificate digest %q: want 64 hex digits or 32 bytes in base64", text));
}

}  // namespace lumarin::proto
