// The AmneziaWG device bridged to a TUN device, as a process of its own for
// the AmneziaWG benchmark: packets read from the TUN device go to the
// device's sendPacket, packets the device decrypts are written to the TUN
// device. Both directions run on the runtime's one loop thread, so the
// process's CPU time is that of the device and the TUN reads and writes.
//
//   awg_tun --dev NAME --uapi FILE [--mtu 1420]
//   awg_tun --genkey        prints a fresh private key and its public key (hex)
//
// FILE holds the device's UAPI set text. "ready" is printed once the device
// is up; the caller then configures the TUN device (address, MTU, link up).
// Runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "engines/awg/crypto.h"
#include "engines/awg/device.h"
#include "engines/awg/uapi.h"

namespace {

using namespace lumarin;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "awg_tun: %s\n", why.c_str());
  std::exit(1);
}

uint64_t tunWriteErrors = 0;

int openTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die(std::string("TUNSETIFF: ") + std::strerror(errno));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Reads the TUN device on the loop: one readiness wait per burst.
Task<void> pumpTun(int fd, awg::Device* dev) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, ::dup(fd));
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (int i = 0; i < 256; ++i) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      dev->sendPacket(std::span<const uint8_t>(buf.data(), size_t(n)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--genkey") {
    awg::Key k = awg::newPrivateKey();
    std::printf("%s %s\n", awg::hexKey(k).c_str(), awg::hexKey(awg::publicKeyOf(k)).c_str());
    return 0;
  }
  std::string devName, uapiFile;
  int mtu = 1420;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dev")
      devName = v;
    else if (k == "--uapi")
      uapiFile = v;
    else if (k == "--mtu")
      mtu = std::stoi(v);
    else
      die("unknown option " + k);
  }
  if (devName.empty() || uapiFile.empty()) die("--dev and --uapi are required");
  std::ifstream in(uapiFile);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string uapi = ss.str();

  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

  int fd = openTun(devName);
  std::unique_ptr<awg::Device> dev;
  TaskGroup tasks{"awg_tun"};
  std::promise<std::string> started;
  asio::post(Runtime::get().executor(), [&] {
    awg::DeviceOptions o;
    o.mtu = mtu;
    o.logger.error = [](std::string_view, std::string_view line) {
      std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    };
    o.inbound = [fd](std::span<const uint8_t> p) {
      if (::write(fd, p.data(), p.size()) < 0) ++tunWriteErrors;
    };
    dev = std::make_unique<awg::Device>(std::move(o));
    if (Error e = dev->ipcSet(uapi)) return started.set_value("set: " + e.text());
    if (Error e = dev->up()) return started.set_value("up: " + e.text());
    tasks.spawn(pumpTun(fd, dev.get()), "tun pump");
    started.set_value("");
  });
  if (std::string err = started.get_future().get(); !err.empty()) die(err);
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSet, &sig);
  std::promise<void> stopped;
  asio::post(Runtime::get().executor(), [&] {
    awg::DeviceStats st = dev->stats();
    std::fprintf(
        stderr, "stats: datagrams in %llu out %llu, send errors %llu, send queue drops %llu, tun write errors %llu\n",
        (unsigned long long)st.datagramsIn, (unsigned long long)st.datagramsOut, (unsigned long long)st.sendErrors,
        (unsigned long long)st.sendQueueDrops, (unsigned long long)tunWriteErrors);
    tasks.cancel();
    dev->closeNow();
    stopped.set_value();
  });
  stopped.get_future().get();
  tasks.join();
  asio::post(Runtime::get().executor(), [&] { dev.reset(); });
  drainLoop();
  Runtime::get().shutdown();
  close(fd);
  return 0;
}
