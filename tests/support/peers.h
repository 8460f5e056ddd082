// Real peers for integration tests: child processes started by the test and
// stopped by process id, ports picked by the kernel, temporary directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumarin::testing {

// A child process; killed (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
 public:
  Child() = default;
  // Starts argv[0] (searched on PATH) with its output in a log file.
  static Child start(std::vector<std::string> argv, const std::string& logPath = "");
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  void stop();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// A TCP (UDP) port on 127.0.0.1 that was free a moment ago and that this
// process has not been given before. The kernel may well offer a port it
// offered a moment ago, once nothing holds it yet; a server that binds with
// SO_REUSEPORT (v2ray does) then shares it with another silently, and each
// connection lands on one of the two at random.
uint16_t freeTcpPort();
uint16_t freeUdpPort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitTcpPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The same for host:port (an IPv4 literal).
bool waitTcpAddress(const std::string& host, uint16_t port,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether host:port (IPv4) can be bound for TCP right now.
bool tcpPortFree(const std::string& host, uint16_t port);
// Waits until some process has bound UDP host:port (IPv4): a server that
// listens on TCP may bind its UDP socket a moment later.
bool waitUdpBound(const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The same for a TCP listener, without connecting to it (a server that
// serves one connection only stays unused).
bool waitTcpBound(const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// For what only a look can tell (another process's socket, log or state):
// asks ready() every 20 ms until it holds or timeout passes; whether it held.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh directory under the system's temporary directory, removed on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// The last n lines of a log, for a failure message.
std::string lastLines(const std::string& text, size_t n);
// Whether a program is on PATH.
bool haveProgram(const std::string& name);

}  // namespace lumarin::testing
