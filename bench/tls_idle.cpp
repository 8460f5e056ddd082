// Resident memory of idle TLS client connections: our TLS carrier against
// Asio's TLS stream (base/tls.h, the other TLS client of this tree), in one
// run on loopback.
//
// A TLS echo server runs in a child process (so its memory is not counted).
// For each client, N connections are opened, each exchanges one byte, and
// then all sit idle; the resident size they add to this process is printed
// per connection, with the ratio ours / Asio's.
//
//   tls_idle [--conns N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/direct.h"
#include "base/task_group.h"
#include "base/tls.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"

using namespace lumarin;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A self-signed EC certificate for the server.
void selfSigned(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

Task<void> echoTls(std::shared_ptr<ssl::context> ctx, tcp::socket s) {
  ssl::stream<tcp::socket> tls(std::move(s), *ctx);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (hec) co_return;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    co_await boost::asio::async_write(tls, boost::asio::buffer(buf, n), boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

Task<void> acceptTls(TaskGroup& tasks, std::shared_ptr<ssl::context> ctx, int fd) {
  tcp::acceptor acc(co_await boost::asio::this_coro::executor, tcp::v4(), fd);
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    tasks.spawn(echoTls(ctx, std::move(s)), "tls echo");
  }
}

// The child: echoes every TLS connection on its own loop until the parent
// ends it by process id.
[[noreturn]] void serve(int fd) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  selfSigned(ctx->native_handle());
  TaskGroup tasks{"tls echo server"};
  tasks.spawn(acceptTls(tasks, ctx, fd), "tls accept");
  for (;;) pause();
}

Task<Result<size_t>> openIdle(std::function<Task<Result<StreamConnPtr>>()> dial, int n, std::vector<StreamConnPtr>& out) {
  for (int i = 0; i < n; ++i) {
    auto c = co_await dial();
    if (!c) co_return fail(c.error());
    uint8_t b = 'x';
    if (auto w = co_await (*c)->write({&b, 1}); !w) co_return fail(w.error());
    if (auto r = co_await (*c)->read({&b, 1}); !r) co_return fail(r.error());
    out.push_back(std::move(*c));
  }
  co_return out.size();
}

Task<void> closeAll(std::vector<StreamConnPtr>& v) {
  v.clear();
  co_return;
}

Task<Result<StreamConnPtr>> asioTls(std::string addr, SSL_CTX* ctx) {
  auto raw = co_await dialTcp(Context::background(), addr);
  if (!raw) co_return fail(raw.error());
  TlsClientOptions o;
  o.sslContext = ctx;
  auto t = co_await tlsClient(std::move(*raw), o);
  if (!t) co_return fail(t.error());
  co_return StreamConnPtr(std::move(*t));
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 1000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--conns") conns = std::atoi(argv[i + 1]);
  signal(SIGPIPE, SIG_IGN);
  // Listen before forking so the port is known and ready.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4096);
  socklen_t alen = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  uint16_t port = ntohs(a.sin_port);
  pid_t child = fork();
  if (child == 0) serve(lfd);
  ::close(lfd);
  std::string addr = "127.0.0.1:" + std::to_string(port);

  proto::TlsOptions o;
  o.allowInsecure = true;
  auto ours = proto::newTlsCarrier(proto::newTcpCarrier({"127.0.0.1", port}), o);
  SSL_CTX* plainCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(plainCtx, SSL_VERIFY_NONE, nullptr);

  struct Arm {
    const char* name;
    std::function<Task<Result<StreamConnPtr>>()> dial;
    double kib = 0;
  } arms[] = {
      {"ours (TLS carrier)", [&] { return (*ours)->connect(Context::background()); }},
      {"asio ssl::stream", [&] { return asioTls(addr, plainCtx); }},
  };
  int rc = 0;
  for (auto& arm : arms) {
    std::vector<StreamConnPtr> held;
    long before = rssKiB();
    size_t heapBefore = mallinfo2().uordblks;
    auto n = blockOn(openIdle(arm.dial, conns, held));
    long after = rssKiB();
    size_t heapAfter = mallinfo2().uordblks;
    if (!n) {
      std::fprintf(stderr, "%s: %s\n", arm.name, n.error().text().c_str());
      rc = 1;
    } else {
      arm.kib = static_cast<double>(after - before) / conns;
      std::printf("%-20s %d idle connections: %.1f KiB each (heap in use %.1f KiB each)\n", arm.name, conns, arm.kib,
                  static_cast<double>(heapAfter - heapBefore) / 1024 / conns);
    }
    blockOn(closeAll(held));
  }
  if (arms[1].kib > 0) std::printf("ratio ours / asio: %.2f\n", arms[0].kib / arms[1].kib);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  SSL_CTX_free(plainCtx);
  Runtime::get().shutdown();
  return rc;
}
