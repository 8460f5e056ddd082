// Bulk TCP through the AmneziaWG device's client stack against the kernel's
// TCP, over the same kind of path, in one run.
//
//   srv namespace: socat source (/dev/zero) and sink (/dev/null) on 10.201.0.2,
//   reached through a TUN device whose file this process holds.
//   K  the kernel path: a second namespace (cli) with a TUN device of its own;
//      this process moves packets between the two devices and a kernel socket
//      in cli is the client.
//   S  the client stack: the packets of the srv device go into a Netstack in
//      this process, which is the client.
// Every arm downloads and uploads --mib MiB per round, arms alternating, over
// --rounds rounds; printed are the medians of MB/s and of this process's CPU
// seconds per GB (user+sys: the packet moving, the stack and the client),
// and S's ratios to K. Upload time runs until the sink's FIN, so the data
// has arrived.
//
//   awgnet_bulk [--mib N] [--rounds R] [--mtu M] [--buffer KiB]
//
// Built twice: awgnet_bulk (the stack on its own lwIP) and
// awgnet_bulk_tunnel_lwip (the same stack code on the tunnel's lwIP build and
// options), to weigh sharing the tunnel's lwIP. Exit 77 when this machine
// cannot build namespaces.
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "base/async.h"
#include "base/log.h"
#include "engines/awg/netstack/netstack.h"
#include "support/netns.h"
#include "support/netns_pair.h"
#include "support/peers.h"

namespace {

using namespace lumarin;
using namespace lumarin::awg::netstack;
using lumarin::testing::NetnsTun;

constexpr const char* kSrv = "10.201.0.2";
constexpr const char* kCli = "10.201.0.1";
constexpr uint16_t kSink = 5001, kSource = 5002;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double mbps = 0, cpuPerGB = 0;
};

template <class F>
Sample measure(size_t bytes, F&& transfer) {
  double c0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  if (!transfer()) return {};
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - c0;
  return {static_cast<double>(bytes) / 1e6 / secs, cpu / (static_cast<double>(bytes) / 1e9)};
}

// ---- K: a kernel socket in cli ----

int kernelSocket(const std::string& ns) {
  return std::async(std::launch::async, [&] {
           lumarin::testing::EnterNetns in(ns);
           return in.ok() ? socket(AF_INET, SOCK_STREAM, 0) : -1;
         })
      .get();
}

bool kernelConnect(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kSrv, &a.sin_addr);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool kernelDownload(const std::string& ns, size_t bytes) {
  int fd = kernelSocket(ns);
  if (fd < 0 || !kernelConnect(fd, kSource)) return false;
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = read(fd, buf.data(), std::min(buf.size(), bytes - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == bytes;
}

bool kernelUpload(const std::string& ns, size_t bytes) {
  int fd = kernelSocket(ns);
  if (fd < 0 || !kernelConnect(fd, kSink)) return false;
  std::vector<char> buf(256 * 1024, 'u');
  size_t sent = 0;
  while (sent < bytes) {
    ssize_t n = write(fd, buf.data(), std::min(buf.size(), bytes - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char c;
  bool eof = read(fd, &c, 1) == 0;
  close(fd);
  return sent == bytes && eof;
}

// ---- S: the client stack ----

template <class T>
T await(Task<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  asio::co_spawn(Runtime::get().executor(), std::move(op), [p](std::exception_ptr ex, T v) {
    if (ex) p->set_exception(ex);
    else p->set_value(std::move(v));
  });
  return fut.get();
}

Task<bool> stackDownload(std::shared_ptr<Netstack> s, size_t bytes) {
  HostPort server{kSrv, kSource};
  auto c = co_await s->dialTCP({}, server);
  if (!c) co_return false;
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  while (got < bytes) {
    auto n = co_await (*c)->read(std::span<uint8_t>(buf.data(), std::min(buf.size(), bytes - got)));
    if (!n) break;
    got += *n;
  }
  (*c)->close();
  co_return got == bytes;
}

Task<bool> stackUpload(std::shared_ptr<Netstack> s, size_t bytes) {
  HostPort server{kSrv, kSink};
  auto c = co_await s->dialTCP({}, server);
  if (!c) co_return false;
  std::vector<uint8_t> buf(256 * 1024, 'u');
  size_t sent = 0;
  while (sent < bytes) {
    auto n = co_await (*c)->write(std::span<const uint8_t>(buf.data(), std::min(buf.size(), bytes - sent)));
    if (!n) break;
    sent += *n;
  }
  (void)co_await (*c)->closeWrite();
  std::vector<uint8_t> one(1);
  auto r = co_await (*c)->read(one);
  (*c)->close();
  co_return sent == bytes && !r && is(r.error(), eofError());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool waitInNs(const std::string& ns, uint16_t port) {
  return std::async(std::launch::async, [&] {
           lumarin::testing::EnterNetns in(ns);
           return in.ok() && lumarin::testing::waitTcpAddress(kSrv, port);
         })
      .get();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 200;
  int rounds = 3, mtu = 1420;
  size_t bufferKiB = 512;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mib") mib = std::stoul(argv[i + 1]);
    else if (k == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (k == "--mtu") mtu = std::stoi(argv[i + 1]);
    else if (k == "--buffer") bufferKiB = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--mib N] [--rounds R] [--mtu M] [--buffer KiB]\n", argv[0]);
      return 2;
    }
  }
  log::setSinks({});
  const size_t bytes = mib * 1024 * 1024;
  auto srv = NetnsTun::create({.device = "awb0", .addr4 = std::string(kSrv) + "/24", .addr6 = "", .mtu = mtu});
  auto cli = NetnsTun::create({.device = "awc0", .addr4 = std::string(kCli) + "/24", .addr6 = "", .mtu = mtu});
  if (!srv || !cli) {
    std::fprintf(stderr, "awgnet_bulk: skipped: %s\n", (!srv ? srv.error() : cli.error()).c_str());
    return 77;
  }
  if (!lumarin::testing::haveProgram("socat")) {
    std::fprintf(stderr, "awgnet_bulk: skipped: socat is not installed\n");
    return 77;
  }
  (*srv)->spawn({"socat", "-b", "262144", "-u", "TCP4-LISTEN:" + std::to_string(kSink) + ",bind=" + kSrv +
                                                   ",reuseaddr,fork",
                 "OPEN:/dev/null"});
  (*srv)->spawn({"socat", "-b", "262144", "-U", "TCP4-LISTEN:" + std::to_string(kSource) + ",bind=" + kSrv +
                                                   ",reuseaddr,fork",
                 "OPEN:/dev/zero"});
  if (!waitInNs((*srv)->name(), kSink) || !waitInNs((*srv)->name(), kSource)) {
    std::fprintf(stderr, "awgnet_bulk: the servers did not start\n");
    return 1;
  }

  const size_t buffer = std::min(bufferKiB * 1024, maxTCPBuffer());
  auto made = Netstack::create({.addresses = {kCli}, .mtu = mtu, .tcpBuffers = {.min = 4096, .def = buffer, .max = buffer}});
  if (!made) {
    std::fprintf(stderr, "awgnet_bulk: %s\n", made.error().text().c_str());
    return 1;
  }
  auto stack = *made;
  NetnsTun* srvDev = srv->get();
  NetnsTun* cliDev = cli->get();
  stack->setOutput([srvDev](std::span<const uint8_t> p) { srvDev->writePacket(p); });
  std::atomic<bool> toStack{false};
  (*srv)->startPump([&](std::span<const uint8_t> p) {
    if (toStack.load(std::memory_order_relaxed)) stack->input(p);
    else cliDev->writePacket(p);
  });
  (*cli)->startPump([srvDev](std::span<const uint8_t> p) { srvDev->writePacket(p); });

  std::map<std::string, std::vector<double>> mbps, cpu;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool stackArm = (turn + r) % 2 == 1;  // alternate which arm goes first
      toStack = stackArm;
      const std::string arm = stackArm ? "S" : "K";
      Sample down = stackArm ? measure(bytes, [&] { return await(stackDownload(stack, bytes)); })
                             : measure(bytes, [&] { return kernelDownload(cliDev->name(), bytes); });
      Sample up = stackArm ? measure(bytes, [&] { return await(stackUpload(stack, bytes)); })
                           : measure(bytes, [&] { return kernelUpload(cliDev->name(), bytes); });
      if (down.mbps == 0 || up.mbps == 0) {
        std::fprintf(stderr, "awgnet_bulk: arm %s failed in round %d\n", arm.c_str(), r + 1);
        ok = false;
      }
      mbps[arm + " down"].push_back(down.mbps);
      mbps[arm + " up"].push_back(up.mbps);
      cpu[arm + " down"].push_back(down.cpuPerGB);
      cpu[arm + " up"].push_back(up.cpuPerGB);
    }
  }
  std::printf("bulk TCP, %zu MiB per transfer, MTU %d, stack buffers %zu KiB, median of %d rounds\n", mib, mtu,
              buffer / 1024, rounds);
  std::printf("%-8s %-5s %10s %12s\n", "arm", "dir", "MB/s", "CPU-s/GB");
  for (const char* arm : {"K", "S"})
    for (const char* dir : {"down", "up"}) {
      std::string key = std::string(arm) + " " + dir;
      std::printf("%-8s %-5s %10.1f %12.2f\n", arm, dir, median(mbps[key]), median(cpu[key]));
    }
  for (const char* dir : {"down", "up"}) {
    std::string s = std::string("S ") + dir, k = std::string("K ") + dir;
    std::printf("S/K %-5s throughput %.2f  CPU per GB %.2f\n", dir, median(mbps[s]) / median(mbps[k]),
                median(cpu[s]) / median(cpu[k]));
  }
  (*srv)->stopPump();
  (*cli)->stopPump();
  stack->close();
  return ok ? 0 : 1;
}
