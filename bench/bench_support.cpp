/*
 * Provides what the bulk benchmarks share: loopback TCP listeners and connections, a byte source
 * that serves each connection as many bytes as it asks for, clients that request and count those
 * bytes over a coroutine stream or a raw socket, child process start and stop, CPU and memory
 * readings, and a per-run scratch directory. The source protocol is an 8-byte count in host byte
 * order followed by that many bytes, so runSource and both fetchFromSource overloads must agree on
 * it.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumarin::bench {

void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int listenLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so bind lets the kernel choose a free port, which boundPort reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The backlog of 4096 lets bursts of dials queue; the kernel may cap it lower.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) die("cannot listen");
  return fd;
}

uint16_t freePort() {
  int fd = listenLoopback();
  uint16_t p = boundPort(fd);
  // Closing releases the port, so another process can take it before the caller binds it.
  close(fd);
  return p;
}

int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readFull(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    // A return of 0 means the peer closed before n bytes arrived; the caller cannot tell how many
    // were read.
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void runSource(int lfd) {
  // One 256 KiB block is filled once and only read, so every connection thread sends from it.
  static std::vector<uint8_t> block(1 << 18, 0x5A);
  for (;;) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      uint64_t count = 0;
      if (readFull(c, &count, sizeof count)) {
        // A count of 0 drains and discards input until the peer closes; the send loop below then
        // does nothing.
        if (count == 0) {
          char b;
          while (recv(c, &b, 1, 0) > 0) {
          }
        }
        while (count > 0) {
          // Each send is capped at the block size: a count of 600,000 goes out as at most 262,144,
          // 262,144 and 75,712 bytes, with more calls if send writes less.
          ssize_t w = send(c, block.data(), std::min<uint64_t>(count, block.size()), MSG_NOSIGNAL);
          if (w <= 0) break;
          count -= static_cast<uint64_t>(w);
        }
      }
      close(c);
    }).detach();
  }
}

Task<Result<uint64_t>> fetchFromSource(StreamConn& conn, uint64_t count, bool untilEnd) {
  if (auto w = co_await conn.write({reinterpret_cast<const uint8_t*>(&count), sizeof count}); !w)
    co_return fail(w.error());
  std::vector<uint8_t> buf(1 << 16);
  uint64_t got = 0;
  while (untilEnd || got < count) {
    auto n = co_await conn.read(buf);
    if (!n) {
      // End of stream ends the loop normally, so with untilEnd the total read is returned rather
      // than an error.
      if (n.error().sameAs(eofError())) break;
      co_return fail(n.error());
    }
    got += *n;
  }
  co_return got;
}

uint64_t fetchFromSource(int fd, uint64_t count, bool untilEnd) {
  send(fd, &count, sizeof count, 0);
  std::vector<uint8_t> buf(1 << 16);
  uint64_t got = 0;
  while (untilEnd || got < count) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  close(fd);
  return got;
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout and stderr go to /dev/null, and stdin is inherited.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
}

void waitPort(uint16_t port) {
  // 500 tries at 10 ms apart give about 5 seconds, plus the time the connects take.
  for (int i = 0; i < 500; ++i) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("port " + std::to_string(port) + " never opened");
}

double procCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // Parsing starts after the last ')' because the command name may hold spaces or parentheses; the
  // +2 skips ") " so the first token is field 3.
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    // Fields 14 and 15 are user and system time in clock ticks; dividing by _SC_CLK_TCK gives
    // seconds.
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

long rssKiB(pid_t pid) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle value: {1,2,3,4} gives 3.
  return v[v.size() / 2];
}

std::string tempFile(const std::string& name, const std::string& content) {
  // The directory is made once per process, on the first call, and reused by later calls.
  static std::string dir = [] {
    std::string tmpl = std::string("/tmp/") + program_invocation_short_name + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    return tmpl;
  }();
  std::string path = dir + "/" + name;
  std::ofstream(path) << content;
  return path;
}

}  // namespace lumarin::bench
