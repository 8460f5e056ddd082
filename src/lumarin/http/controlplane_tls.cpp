#include "lumarin/http/controlplane_tls.h"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/runtime.h"
#include "engines/proto/tls/client_hello.h"
#include "lumarin/http/controlplane_chains.h"

namespace lumarin::http {

namespace {

// The roots of control-plane connections: the system's plus added anchors.
// Built on first use; every connection's context shares it.
struct Roots {
  std::mutex mu;
  X509_STORE* store = nullptr;
  ~Roots() { X509_STORE_free(store); }
};

Result<X509_STORE*> rootsLocked(Roots& r) {
  if (r.store) return r.store;
  X509_STORE* s = X509_STORE_new();
  if (!s) return fail(Error::make("tls: cannot make the certificate store"));
  // A system without a default bundle still gets the added anchors.
  X509_STORE_set_default_paths(s);
  ERR_clear_error();
  r.store = s;
  return s;
}

Error opensslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return Error::make(std::string("tls: ") + what + (e ? std::string(": ") + buf : std::string()));
}

}  // namespace

struct ControlTlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  Error chainError;
  ~Impl() {
    // Connections may outlive this object and keep the OpenSSL context; no
    // verification must reach the callback's argument after this point.
    if (ctx) SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
    SSL_CTX_free(ctx);
  }
};

namespace {

// Runs the standard verification, then the chain rule. A refusal is kept
// for the dialer and reported to OpenSSL as a rejected certificate (the
// peer gets a bad_certificate alert).
int verifyPeer(X509_STORE_CTX* ctx, void* arg) {
  auto* impl = static_cast<ControlTlsContext::Impl*>(arg);
  if (X509_verify_cert(ctx) != 1) return 0;
  try {
    Error e = controlTLSVerifyConnection(ctx);
    if (!e) return 1;
    impl->chainError = e;
  } catch (const std::exception& ex) {
    impl->chainError = Error::make(std::string("tls: certificate check failed: ") + ex.what());
  }
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

Error addControlPlaneTrustedCertificatesPEM(std::string_view pem) {
  auto& r = Runtime::get().service<Roots>();
  std::lock_guard lk(r.mu);
  auto store = rootsLocked(r);
  if (!store) return store.error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return opensslError("cannot read certificates");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(*store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Error::make("tls: no certificate in PEM input");
  return {};
}

Result<std::unique_ptr<ControlTlsContext>> ControlTlsContext::make() {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* c = impl->ctx;
  if (!c) return fail(opensslError("cannot make a client context"));
  {
    auto& r = Runtime::get().service<Roots>();
    std::lock_guard lk(r.mu);
    auto store = rootsLocked(r);
    if (!store) return fail(store.error());
    SSL_CTX_set1_cert_store(c, *store);
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // The ClientHello of the Firefox browser, as far as OpenSSL lets us.
  if (Error e = proto::applyHelloShape(c, proto::HelloShape::Firefox)) return fail(e);
  // Renegotiation is refused so that the verification callback never
  // outlives the handshake it belongs to.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verifyPeer, impl.get());
  return std::unique_ptr<ControlTlsContext>(new ControlTlsContext(std::move(impl)));
}

ControlTlsContext::ControlTlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlTlsContext::~ControlTlsContext() = default;

void* ControlTlsContext::sslContext() const { return impl_->ctx; }
Error ControlTlsContext::chainError() const { return impl_->chainError; }

}  // namespace lumarin::http
