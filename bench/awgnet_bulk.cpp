// Bulk TCP through the AmneziaWG device's client stack against the kernel's
// TCP, over the same kind of path, in one run.
//
//   srv namespace: socat source (/dev/zero) and sink (/dev/null) on 10.201.0.2,
//   reached through a TUN device whose file this process holds.
//   K  the kernel path: a second namespace (cli) with a TUN device of its own;
//      this process moves packets between the two devices (a thread per
//      direction) and a kernel socket in cli is the client.
//   S  the client stack: the packets of the srv device go into a Netstack in
//      this process, which is the client. The device is read on the runtime's
//      loop, as the AmneziaWG device hands the stack its packets there.
// Every arm downloads and uploads --mib MiB per round, arms alternating, over
// --rounds rounds; printed are the medians of MB/s and of this process's CPU
// seconds per GB (user+sys: the packet moving, the stack and the client),
// and S's ratios to K. Upload time runs until the sink's FIN, so the data
// has arrived.
//
//   awgnet_bulk [--mib N] [--rounds R] [--mtu M] [--buffer KiB] [--only K|S] [--delay-ms D]
//
// --delay-ms holds every packet from the servers' side that long before the
// client's side gets it (both arms), standing in for the path's round trip:
// with it the windows, not the processing, bound the throughput.
//
// Built twice: awgnet_bulk (the stack on its own lwIP) and
// awgnet_bulk_tunnel_lwip (the same stack code on the tunnel's lwIP build and
// options), to weigh sharing the tunnel's lwIP. Exit 77 when this machine
// cannot build namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async.h"
#include "base/log.h"
#include "engines/awg/netstack/netstack.h"
#include "support/netns.h"
#include "support/netns_pair.h"
#include "support/peers.h"
#include "bench_support.h"

namespace {

using namespace lumarin;
using lumarin::bench::median;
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
  return std::async(std::launch::async,
                    [&] {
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
    if (ex)
      p->set_exception(ex);
    else
      p->set_value(std::move(v));
  });
  return fut.get();
}

Task<bool> stackDownload(std::shared_ptr<Netstack> s, size_t bytes) {
  HostPort server{kSrv, kSource};
  Context ctx;
  auto c = co_await s->dialTCP(ctx, server);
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
  Context ctx;
  auto c = co_await s->dialTCP(ctx, server);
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

// A delay line: packets leave `delay` after they came in, in order.
struct DelayLine {
  std::chrono::milliseconds delay{0};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> q;
  void push(std::span<const uint8_t> p) {
    q.emplace_back(std::chrono::steady_clock::now() + delay, std::vector<uint8_t>(p.begin(), p.end()));
  }
  // Hands every due packet to out; the time the next one is due, if any.
  template <class F>
  std::optional<std::chrono::steady_clock::time_point> release(F&& out) {
    auto now = std::chrono::steady_clock::now();
    while (!q.empty() && q.front().first <= now) {
      out(std::span<const uint8_t>(q.front().second));
      q.pop_front();
    }
    if (q.empty()) return std::nullopt;
    return q.front().first;
  }
};

// Reads a TUN device on the loop: each readiness drains the device into the
// stack (through the delay line, when there is one), then waits again.
class LoopReader : public std::enable_shared_from_this<LoopReader> {
 public:
  LoopReader(int fd, std::shared_ptr<Netstack> s, std::chrono::milliseconds delay)
      : sd_(Runtime::get().executor(), dup(fd)), timer_(Runtime::get().executor()), stack_(std::move(s)), buf_(65536) {
    line_.delay = delay;
  }
  void start() {
    asio::post(sd_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = false;
      self->arm();
    });
  }
  void stop() {
    std::promise<void> done;
    asio::post(sd_.get_executor(), [&] {
      stopped_ = true;
      sd_.cancel();
      timer_.cancel();
      line_.q.clear();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void arm() {
    if (stopped_) return;
    sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [self = shared_from_this()](boost::system::error_code ec) {
                     if (ec || self->stopped_) return;
                     for (;;) {
                       ssize_t n = ::read(self->sd_.native_handle(), self->buf_.data(), self->buf_.size());
                       if (n <= 0) break;
                       std::span<const uint8_t> p(self->buf_.data(), static_cast<size_t>(n));
                       if (self->line_.delay.count() == 0)
                         self->stack_->input(p);
                       else
                         self->line_.push(p);
                     }
                     if (self->line_.delay.count() != 0 && !self->timing_) self->deliver();
                     self->arm();
                   });
  }
  void deliver() {
    auto next = line_.release([this](std::span<const uint8_t> p) { stack_->input(p); });
    timing_ = next.has_value();
    if (!next || stopped_) {
      timing_ = false;
      return;
    }
    timer_.expires_at(*next);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->timing_ = false;
      if (!ec && !self->stopped_) self->deliver();
    });
  }
  asio::posix::stream_descriptor sd_;
  asio::steady_timer timer_;
  std::shared_ptr<Netstack> stack_;
  std::vector<uint8_t> buf_;
  DelayLine line_;
  bool stopped_ = false;
  bool timing_ = false;
};

// Moves packets from one TUN device to another on a thread of its own: each
// readiness drains the source device (through the delay line, when there is
// one).
class Mover {
 public:
  Mover(int from, NetnsTun* to, std::chrono::milliseconds delay) : from_(from), to_(to) { line_.delay = delay; }
  ~Mover() { stop(); }
  void start() {
    stop();
    running_ = true;
    th_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      auto out = [this](std::span<const uint8_t> p) { to_->writePacket(p); };
      std::optional<std::chrono::steady_clock::time_point> next;
      while (running_.load(std::memory_order_relaxed)) {
        int wait = 100;
        if (next)
          wait = static_cast<int>(std::clamp<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now()).count(),
              0, 100));
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, wait) > 0) {
          for (;;) {
            ssize_t n = ::read(from_, buf.data(), buf.size());
            if (n <= 0) break;
            std::span<const uint8_t> pkt(buf.data(), static_cast<size_t>(n));
            if (line_.delay.count() == 0)
              out(pkt);
            else
              line_.push(pkt);
          }
        }
        next = line_.release(out);
      }
      line_.q.clear();
    });
  }
  void stop() {
    running_ = false;
    if (th_.joinable()) th_.join();
  }

 private:
  int from_;
  NetnsTun* to_;
  DelayLine line_;
  std::atomic<bool> running_{false};
  std::thread th_;
};

bool waitInNs(const std::string& ns, uint16_t port) {
  return std::async(std::launch::async,
                    [&] {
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
  std::string only;
  int delayMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mib")
      mib = std::stoul(argv[i + 1]);
    else if (k == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (k == "--mtu")
      mtu = std::stoi(argv[i + 1]);
    else if (k == "--buffer")
      bufferKiB = std::stoul(argv[i + 1]);
    else if (k == "--only")
      only = argv[i + 1];
    else if (k == "--delay-ms")
      delayMs = std::stoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--mib N] [--rounds R] [--mtu M] [--buffer KiB] [--only K|S] [--delay-ms D]\n",
                   argv[0]);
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
  (*srv)->spawn({"socat", "-b", "262144", "-u",
                 "TCP4-LISTEN:" + std::to_string(kSink) + ",bind=" + kSrv + ",reuseaddr,fork", "OPEN:/dev/null"});
  (*srv)->spawn({"socat", "-b", "262144", "-U",
                 "TCP4-LISTEN:" + std::to_string(kSource) + ",bind=" + kSrv + ",reuseaddr,fork", "OPEN:/dev/zero"});
  if (!waitInNs((*srv)->name(), kSink) || !waitInNs((*srv)->name(), kSource)) {
    std::fprintf(stderr, "awgnet_bulk: the servers did not start\n");
    return 1;
  }

  const size_t buffer = std::min(bufferKiB * 1024, maxTCPBuffer());
  auto made =
      Netstack::create({.addresses = {kCli}, .mtu = mtu, .tcpBuffers = {.min = 4096, .def = buffer, .max = buffer}});
  if (!made) {
    std::fprintf(stderr, "awgnet_bulk: %s\n", made.error().text().c_str());
    return 1;
  }
  auto stack = *made;
  NetnsTun* srvDev = srv->get();
  NetnsTun* cliDev = cli->get();
  stack->setOutput([srvDev](std::span<const uint8_t> p) { srvDev->writePacket(p); });
  // Reads never block: every reader drains its device until it is empty.
  for (NetnsTun* d : {srvDev, cliDev}) fcntl(d->fd(), F_SETFL, fcntl(d->fd(), F_GETFL) | O_NONBLOCK);
  const auto delay = std::chrono::milliseconds(delayMs);
  auto loopReader = std::make_shared<LoopReader>(srvDev->fd(), stack, delay);
  Mover toCli(srvDev->fd(), cliDev, delay), toSrv(cliDev->fd(), srvDev, std::chrono::milliseconds(0));

  std::map<std::string, std::vector<double>> mbps, cpu;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool stackArm = (turn + r) % 2 == 1;  // alternate which arm goes first
      const std::string arm = stackArm ? "S" : "K";
      if (!only.empty() && only != arm) continue;
      if (stackArm) {
        loopReader->start();
      } else {
        toCli.start();
        toSrv.start();
      }
      Sample down = stackArm ? measure(bytes, [&] { return await(stackDownload(stack, bytes)); })
                             : measure(bytes, [&] { return kernelDownload(cliDev->name(), bytes); });
      Sample up = stackArm ? measure(bytes, [&] { return await(stackUpload(stack, bytes)); })
                           : measure(bytes, [&] { return kernelUpload(cliDev->name(), bytes); });
      if (down.mbps == 0 || up.mbps == 0) {
        std::fprintf(stderr, "awgnet_bulk: arm %s failed in round %d\n", arm.c_str(), r + 1);
        ok = false;
      }
      if (stackArm) {
        loopReader->stop();
      } else {
        toCli.stop();
        toSrv.stop();
      }
      mbps[arm + " down"].push_back(down.mbps);
      mbps[arm + " up"].push_back(up.mbps);
      cpu[arm + " down"].push_back(down.cpuPerGB);
      cpu[arm + " up"].push_back(up.cpuPerGB);
    }
  }
  std::printf("bulk TCP, %zu MiB per transfer, MTU %d, stack buffers %zu KiB, delay %d ms, median of %d rounds\n", mib,
              mtu, buffer / 1024, delayMs, rounds);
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
  stack->close();
  return ok ? 0 : 1;
}
