#include "support/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <cerrno>
#include <cstring>
#include <future>

namespace lumarin::testing {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs argv (no namespace) and returns its exit status, or -1.
NetnsTun::RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               const std::string& input) {
  NetnsTun::RunResult out;
  int outPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return out;
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return out;
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the test process
    // has other threads. A group of its own lets a timeout stop a pipeline
    // (sh -c "a | b") by this pid.
    setpgid(0, 0);
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(inPipe[0]);
  if (pid < 0) {
    close(outPipe[0]);
    close(inPipe[1]);
    return out;
  }
  // Small inputs fit the pipe; a writer thread keeps larger ones from
  // blocking against a child that reads slowly.
  std::thread writer([fd = inPipe[1], input] {
    // A child that exits without reading must not kill the test with SIGPIPE.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p{outPipe[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  writer.join();
  if (!out.timedOut && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "lumtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Opens a TUN device inside the namespace: a thread of its own enters the
// namespace (setns changes only the calling thread), creates the device and
// leaves; the file keeps working from any thread.
std::expected<int, std::string> openTunIn(const std::string& ns, const std::string& dev) {
  auto task = std::packaged_task<std::expected<int, std::string>()>([&]() -> std::expected<int, std::string> {
    int nsFd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return std::unexpected(errnoText("open namespace"));
    int rc = setns(nsFd, CLONE_NEWNET);
    close(nsFd);
    if (rc != 0) return std::unexpected(errnoText("setns"));
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errnoText("open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      std::string e = errnoText("TUNSETIFF");
      close(fd);
      return std::unexpected(e);
    }
    return fd;
  });
  auto fut = task.get_future();
  std::thread(std::move(task)).join();
  return fut.get();
}

}  // namespace

std::expected<std::unique_ptr<NetnsTun>, std::string> NetnsTun::create(Options opts) {
  if (geteuid() != 0) return std::unexpected("network namespaces need root (run the e2e tests as root)");
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return std::unexpected("no usable /dev/net/tun on this machine");
  if (!haveProgram("ip")) return std::unexpected("the `ip` program (iproute2) is not installed");

  std::unique_ptr<NetnsTun> ns(new NetnsTun());
  ns->opts_ = std::move(opts);
  ns->name_ = uniqueName();
  auto add = runProgram({"ip", "netns", "add", ns->name_}, std::chrono::seconds(10), "");
  if (add.status != 0) {
    ns->name_.clear();
    return std::unexpected("cannot create a network namespace: " + add.output);
  }
  auto fd = openTunIn(ns->name_, ns->opts_.device);
  if (!fd) return std::unexpected("cannot create a TUN device in the namespace: " + fd.error());
  ns->tunFd_ = *fd;

  const std::string& dev = ns->opts_.device;
  std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "set", dev, "mtu", std::to_string(ns->opts_.mtu), "up"},
      {"ip", "addr", "add", ns->opts_.addr4, "dev", dev},
      {"ip", "route", "add", "default", "dev", dev},
  };
  if (!ns->opts_.addr6.empty()) {
    setup.push_back({"ip", "-6", "addr", "add", ns->opts_.addr6, "dev", dev, "nodad"});
    setup.push_back({"ip", "-6", "route", "add", "default", "dev", dev});
  }
  for (auto& cmd : setup) {
    auto r = ns->run(cmd, std::chrono::seconds(10));
    if (r.status != 0) return std::unexpected("namespace setup failed (" + cmd[0] + " " + cmd[1] + "): " + r.output);
  }
  return ns;
}

NetnsTun::~NetnsTun() {
  stopPump();
  children_.clear();  // each stops its process by pid
  if (tunFd_ >= 0) close(tunFd_);
  if (!name_.empty()) runProgram({"ip", "netns", "del", name_}, std::chrono::seconds(10), "");
}

std::vector<std::string> NetnsTun::inNs(std::vector<std::string> argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

void NetnsTun::startPump(std::function<void(std::span<const uint8_t>)> onPacket) {
  stopPump();
  pumping_ = true;
  pump_ = std::thread([this, onPacket = std::move(onPacket)] {
    std::vector<uint8_t> buf(65536);
    while (pumping_.load()) {
      pollfd p{tunFd_, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r <= 0) continue;
      ssize_t n = read(tunFd_, buf.data(), buf.size());
      if (n <= 0) continue;
      onPacket(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    }
  });
}

void NetnsTun::stopPump() {
  pumping_ = false;
  if (pump_.joinable()) pump_.join();
}

bool NetnsTun::writePacket(std::span<const uint8_t> packet) {
  if (tunFd_ < 0) return false;
  return write(tunFd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
}

NetnsTun::RunResult NetnsTun::run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                                  const std::string& input) {
  return runProgram(inNs(std::move(argv)), timeout, input);
}

Child& NetnsTun::spawn(std::vector<std::string> argv, const std::string& logPath) {
  children_.push_back(std::make_unique<Child>(Child::start(inNs(std::move(argv)), logPath)));
  return *children_.back();
}

}  // namespace lumarin::testing
