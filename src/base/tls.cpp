#include "base/tls.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/conn_stream.h"
#include "base/format.h"

namespace lumarin {

namespace ssl = asio::ssl;

namespace {

struct DefaultContext {
  std::mutex mu;
  ssl::context ctx{ssl::context::tls_client};
  DefaultContext() {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  }
};

DefaultContext& defaultContext() {
  static DefaultContext* c = new DefaultContext();
  return *c;
}

Error sslError(const boost::system::error_code& ec, const Error& underlying) {
  if (underlying) return underlying;
  std::string what = ec.message();
  return Error::make("tls: " + what);
}

bool isIPLiteral(const std::string& s) {
  boost::system::error_code ec;
  asio::ip::make_address(s, ec);
  return !ec;
}

class TlsConnImpl final : public TlsConn {
 public:
  TlsConnImpl(StreamConnPtr raw, ssl::context& ctx) : stream_(ConnStream(std::move(raw), Runtime::get().executor()), ctx) {}

  ssl::stream<ConnStream>& stream() { return stream_; }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (n > 0) co_return n;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      if (const Error& e = stream_.next_layer().lastError(); e && !e.sameAs(eofError())) co_return fail(e);
      co_return fail(eofError());
    }
    if (closed_) co_return fail(closedConnError());
    co_return fail(sslError(ec, stream_.next_layer().lastError()));
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(closed_ ? closedConnError() : sslError(ec, stream_.next_layer().lastError()));
    co_return n;
  }
  // TLS has no half-close that peers honour; the writing side stays open
  // until close.
  Task<Error> closeWrite() override { co_return Error{}; }
  Error closeRead() override { return raw().closeRead(); }
  Error close() override {
    if (closed_) return {};
    closed_ = true;
    return raw().close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { raw().setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { raw().setWriteDeadline(t); }
  HostPort localAddr() const override { return const_cast<TlsConnImpl*>(this)->raw().localAddr(); }
  HostPort remoteAddr() const override { return const_cast<TlsConnImpl*>(this)->raw().remoteAddr(); }
  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(const_cast<TlsConnImpl*>(this)->stream_.native_handle(), &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  void* nativeHandle() override { return stream_.native_handle(); }

 private:
  StreamConn& raw() { return stream_.next_layer().conn(); }
  ssl::stream<ConnStream> stream_;
  bool closed_ = false;
};

}  // namespace

Task<Result<std::unique_ptr<TlsConn>>> tlsClient(StreamConnPtr raw, TlsClientOptions opts) {
  std::unique_ptr<TlsConnImpl> conn;
  if (opts.sslContext) {
    // The SSL object keeps its own reference to the SSL_CTX; the wrapper
    // only needs to live while the stream is made.
    SSL_CTX* native = static_cast<SSL_CTX*>(opts.sslContext);
    SSL_CTX_up_ref(native);
    ssl::context wrapper(native);
    conn = std::make_unique<TlsConnImpl>(std::move(raw), wrapper);
  } else {
    conn = std::make_unique<TlsConnImpl>(std::move(raw), defaultContext().ctx);
  }
  SSL* s = conn->stream().native_handle();
  if (!opts.serverName.empty()) {
    if (!isIPLiteral(opts.serverName)) SSL_set_tlsext_host_name(s, opts.serverName.c_str());
    conn->stream().set_verify_callback(ssl::host_name_verification(opts.serverName));
  }
  if (!opts.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto [ec] = co_await conn->stream().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK)
      co_return fail(errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify)));
    co_return fail(sslError(ec, conn->stream().next_layer().lastError()));
  }
  co_return std::unique_ptr<TlsConn>(std::move(conn));
}

Error addTrustedCertificatesPEM(std::string_view pem) {
  auto& d = defaultContext();
  std::lock_guard lk(d.mu);
  boost::system::error_code ec;
  d.ctx.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return Error::make("tls: cannot add certificate authority: " + ec.message());
  return {};
}

}  // namespace lumarin
