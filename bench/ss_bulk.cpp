// Shadowsocks bulk download and idle-connection memory, ours against
// shadowsocks-libev's ss-local, on loopback, in one run.
//
// A source process sends N bytes on request. For each cipher an ss-server
// relays to it; the download runs once through our stream dialer (in this
// process) and once through ss-local (SOCKS5) with a plain reader in this
// process. Printed per path: MB/s and CPU seconds per GiB of the client side
// (our process; ss-local plus the reader), and of ss-server, and the ratios.
// Then the resident memory that 1,000 idle connections add, ours against
// ss-local's.
//
//   ss_bulk [--gib N] [--idle N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "bench_support.h"
#include "base/direct.h"
#include "base/task_group.h"
#include "engines/proto/shadowsocks/stream_dialer.h"

namespace {

using namespace lumarin;
using namespace lumarin::bench;
using Steady = std::chrono::steady_clock;

constexpr const char* kPassword = "bench password";

Task<Result<StreamConnPtr>> connectServer(std::string address, Context ctx) { return dialTcp(std::move(ctx), address); }

StreamDialerPtr ourDialer(const std::string& cipher, uint16_t serverPort) {
  std::string address = "127.0.0.1:" + std::to_string(serverPort);
  auto endpoint = std::make_shared<const StreamEndpoint>(
      StreamEndpoint{{ConnType::Direct, address}, [address](Context ctx) { return connectServer(address, ctx); }});
  auto key = ss::newShadowsocksKey(cipher, kPassword);
  if (!key) die(key.error().text());
  return ss::newShadowsocksStreamDialer(endpoint, *key);
}

Task<Result<uint64_t>> downloadOurs(StreamDialerPtr dialer, uint16_t sourcePort, uint64_t count) {
  auto conn = co_await dialer->dial(Context::background(), "127.0.0.1:" + std::to_string(sourcePort));
  if (!conn) co_return fail(conn.error());
  co_return co_await fetchFromSource(**conn, count);
}

// A SOCKS5 CONNECT through ss-local to the source.
int socksConnect(uint16_t localPort, uint16_t sourcePort) {
  int fd = connectLoopback(localPort);
  if (fd < 0) return -1;
  uint8_t hello[] = {5, 1, 0}, reply[10];
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sourcePort >> 8), static_cast<uint8_t>(sourcePort)};
  if (send(fd, hello, sizeof hello, 0) != 3 || !readFull(fd, reply, 2) || reply[1] != 0 ||
      send(fd, req, sizeof req, 0) != sizeof req || !readFull(fd, reply, 10) || reply[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint64_t downloadSocks(uint16_t localPort, uint16_t sourcePort, uint64_t count) {
  int fd = socksConnect(localPort, sourcePort);
  if (fd < 0) die("SOCKS connect through ss-local failed");
  return fetchFromSource(fd, count);
}

struct Run {
  double seconds, clientCpu, serverCpu, localCpu = 0, readerCpu = 0;
  uint64_t bytes;
};

void print(const char* cipher, const char* path, const Run& r) {
  double gib = static_cast<double>(r.bytes) / (1 << 30);
  std::printf("%-24s %-9s %9.1f MB/s %7.2f Gbit/s  client %5.2f CPU-s/GiB", cipher, path,
              static_cast<double>(r.bytes) / r.seconds / 1e6, static_cast<double>(r.bytes) * 8 / r.seconds / 1e9,
              r.clientCpu / gib);
  if (r.localCpu > 0) std::printf(" (ss-local %.2f + reader %.2f)", r.localCpu / gib, r.readerCpu / gib);
  std::printf("  ss-server %5.2f CPU-s/GiB\n", r.serverCpu / gib);
}

}  // namespace

int main(int argc, char** argv) {
  double gibs = 1;
  int idle = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gib")
      gibs = std::stod(argv[i + 1]);
    else if (a == "--idle")
      idle = std::stoi(argv[i + 1]);
    else
      die("usage: ss_bulk [--gib N] [--idle N]");
  }
  rlimit nofile{65536, 65536};
  if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  signal(SIGPIPE, SIG_IGN);

  // The source runs in its own process, started before the runtime's threads.
  int lfd = listenLoopback();
  uint16_t sourcePort = boundPort(lfd);
  pid_t source = fork();
  if (source == 0) runSource(lfd);
  close(lfd);

  const uint64_t count = static_cast<uint64_t>(gibs * (1 << 30));
  struct Cipher {
    const char* libev;
    const char* ours;
  };
  const Cipher ciphers[] = {{"aes-128-gcm", "AES-128-GCM"}, {"chacha20-ietf-poly1305", "CHACHA20-IETF-POLY1305"}};
  std::printf("bulk download of %.2f GiB through ss-server on loopback\n", gibs);
  for (const auto& c : ciphers) {
    uint16_t serverPort = freePort(), localPort = freePort();
    pid_t server = spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k", kPassword, "-m",
                          c.libev, "-n", "65536"});
    pid_t local = spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b", "127.0.0.1", "-l",
                         std::to_string(localPort), "-k", kPassword, "-m", c.libev, "-n", "65536"});
    waitPort(serverPort);
    waitPort(localPort);
    auto dialer = ourDialer(c.ours, serverPort);

    Run ours{}, ref{};
    {
      double s0 = procCpu(server), c0 = selfCpu();
      auto t0 = Steady::now();
      auto got = runSync(downloadOurs(dialer, sourcePort, count));
      ours.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      if (!got || *got != count) die("our download failed: " + (got ? std::to_string(*got) : got.error().text()));
      ours.bytes = *got;
      ours.clientCpu = selfCpu() - c0;
      ours.serverCpu = procCpu(server) - s0;
    }
    {
      double s0 = procCpu(server), l0 = procCpu(local), c0 = selfCpu();
      auto t0 = Steady::now();
      uint64_t got = downloadSocks(localPort, sourcePort, count);
      ref.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      if (got != count) die("ss-local download failed");
      ref.bytes = got;
      ref.readerCpu = selfCpu() - c0;
      ref.localCpu = procCpu(local) - l0;
      ref.clientCpu = ref.localCpu + ref.readerCpu;
      ref.serverCpu = procCpu(server) - s0;
    }
    print(c.libev, "ours", ours);
    print(c.libev, "ss-local", ref);
    double tput = (static_cast<double>(ours.bytes) / ours.seconds) / (static_cast<double>(ref.bytes) / ref.seconds);
    std::printf("%-24s ratio ours/ss-local: throughput %.2fx, client CPU per GiB %.2fx\n\n", c.libev, tput,
                (ours.clientCpu / static_cast<double>(ours.bytes)) / (ref.clientCpu / static_cast<double>(ref.bytes)));

    if (&c == &ciphers[0] && idle > 0) {
      // Idle connections: each has sent its request and waits in a read.
      long before = rssKiB(0);
      auto conns = runSync([](StreamDialerPtr d, uint16_t port, int n) -> Task<Result<std::vector<StreamConnPtr>>> {
        std::vector<StreamConnPtr> out;
        uint64_t hold = 0;
        for (int i = 0; i < n; ++i) {
          auto conn = co_await d->dial(Context::background(), "127.0.0.1:" + std::to_string(port));
          if (!conn) co_return fail(conn.error());
          if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(&hold), sizeof hold}); !w)
            co_return fail(w.error());
          out.push_back(std::move(*conn));
        }
        co_return out;
      }(dialer, sourcePort, idle));
      if (!conns) die("idle connections: " + conns.error().text());
      // A pending read on each, as a relay would have; the application's
      // buffer is shared so that only the connections' own memory counts.
      auto appBuf = std::make_shared<std::vector<uint8_t>>(1 << 14);
      TaskGroup reads("idle reads");
      for (auto& conn : *conns)
        reads.spawn(
            [](StreamConn* c, std::shared_ptr<std::vector<uint8_t>> buf) -> Task<void> {
              (void)co_await c->read(*buf);
            }(conn.get(), appBuf),
            "idle read");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      long oursKiB = rssKiB(0) - before;

      long localBefore = rssKiB(local);
      std::vector<int> socks;
      for (int i = 0; i < idle; ++i) {
        int fd = socksConnect(localPort, sourcePort);
        if (fd < 0) die("SOCKS connect for idle connections failed");
        uint64_t h = 0;
        send(fd, &h, sizeof h, 0);
        socks.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      long localKiB = rssKiB(local) - localBefore;
      std::printf(
          "%d idle connections (%s): ours +%ld KiB (%.1f KiB each), ss-local +%ld KiB (%.1f KiB each), "
          "ratio %.2fx\n\n",
          idle, c.libev, oursKiB, static_cast<double>(oursKiB) / idle, localKiB, static_cast<double>(localKiB) / idle,
          localKiB > 0 ? static_cast<double>(oursKiB) / static_cast<double>(localKiB) : 0.0);
      for (int fd : socks) close(fd);
      // The reads end before the connections they read from go.
      reads.join();
      runSync([](std::vector<StreamConnPtr> v) -> Task<Result<int>> {
        for (auto& c : v) c->close();
        v.clear();
        co_return 0;
      }(std::move(*conns)));
    }
    stopChild(local);
    stopChild(server);
  }
  stopChild(source);
  Runtime::get().shutdown();
  return 0;
}
