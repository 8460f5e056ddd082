// The tunnel as a process of its own for the stack benchmark: creates a TUN
// device in the namespace it runs in, builds the tunnel over a client with a
// Shadowsocks transport, and moves packets between the two until SIGTERM or
// SIGINT. The caller configures the device (MTU, link up, routes) once
// "ready" is printed; the device disappears when the process exits.
//
//   tun_relay --dev NAME --server HOST:PORT --cipher aes-256-gcm --password P
//             [--udp 0|1] [--state-dir DIR]
//
// SIGUSR1 hands the allocator's free memory back to the system
// (malloc_trim), so that the benchmark can tell memory still held by flows
// from memory the allocator only keeps for reuse.
//
// One thread reads the device and hands each packet to the tunnel; packets
// the stack emits are written to the device from the stack's output. So the
// process's CPU time is that of the read loop, the stack and the relay.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/runtime.h"
#include "lumarin/client.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "lumarin/tun2socks/tunnel.h"

namespace {

using namespace lumarin;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tun_relay: %s\n", why.c_str());
  std::exit(1);
}

int openTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die(std::string("TUNSETIFF: ") + std::strerror(errno));
  // Reads drain the queue until EAGAIN; writes into a TUN device never wait.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Packets from the stack into the device. A full device queue drops the
// packet, as a kernel interface would; TCP recovers.
class TunFdWriter final : public tun2socks::TunWriter {
 public:
  explicit TunFdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (closed_.load(std::memory_order_relaxed)) return fail(Error::make("writer closed"));
    ssize_t n = ::write(fd_, p.data(), p.size());
    if (n < 0) return fail(systemError(errno));
    return static_cast<size_t>(n);
  }
  Error Close() override {
    closed_.store(true);
    return {};
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

struct Args {
  std::string dev = "lbench0";
  std::string server;
  std::string cipher = "aes-256-gcm";
  std::string password;
  bool udp = true;
  std::string stateDir;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (i + 1 >= argc) die("missing value for " + k);
    std::string v = argv[i + 1];
    if (k == "--dev")
      a.dev = v;
    else if (k == "--server")
      a.server = v;
    else if (k == "--cipher")
      a.cipher = v;
    else if (k == "--password")
      a.password = v;
    else if (k == "--udp")
      a.udp = v != "0";
    else if (k == "--state-dir")
      a.stateDir = v;
    else
      die("unknown option " + k);
  }
  if (a.server.empty() || a.password.empty()) die("--server and --password are required");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);

  // Thousands of flows each hold a socket towards the server.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int fd = openTun(args.dev);
  if (!args.stateDir.empty()) setCoreLogDir(args.stateDir);

  std::string url =
      "ss://" + base64::encode(args.cipher + ":" + args.password, base64::Encoding::RawURL) + "@" + args.server;
  ClientConfig cfg;
  cfg.dataDir = args.stateDir;
  auto made = cfg.New("", "transport: '" + url + "'");
  if (made.error) die("client: " + made.error->text());
  auto writer = std::make_shared<TunFdWriter>(fd);
  auto built = tun2socks::ConnectLumarinTunnel(tun2socks::TunnelDeps{}, writer, made.client, args.udp);
  if (built.error) die("tunnel: " + built.error->text());
  tun2socks::TunnelPtr tunnel = built.tunnel;

  std::atomic<bool> running{true};
  std::thread pump([&] {
    std::vector<uint8_t> buf(65536);
    while (running.load(std::memory_order_relaxed)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      // Drain what is queued before polling again: one poll per burst.
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        (void)tunnel->Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    }
  });

  std::printf("ready\n");
  std::fflush(stdout);

  for (int sig = 0; sigwait(&stopSet, &sig) == 0 && sig == SIGUSR1;) malloc_trim(0);
  running = false;
  pump.join();
  tunnel->Disconnect();
  Runtime::get().shutdown();
  close(fd);
  return 0;
}
