// What the bulk benchmarks share: loopback sockets, the byte source they
// download from, child processes, CPU and memory readings, scratch files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/net.h"

namespace lumarin::bench {

// Prints "<program>: why" and exits with 1.
[[noreturn]] void die(const std::string& why);

// A TCP listener on 127.0.0.1 at a free port.
int listenLoopback();
uint16_t boundPort(int fd);
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// A connection to 127.0.0.1:port, or -1.
int connectLoopback(uint16_t port);
bool readFull(int fd, void* p, size_t n);
// Waits until 127.0.0.1:port accepts (dies after 5 s).
void waitPort(uint16_t port);

// The source, run in a process of its own: each connection sends an 8-byte
// count and gets that many bytes, then the end; a count of 0 holds the
// connection until the peer closes it.
[[noreturn]] void runSource(int lfd);

// Asks the source for count bytes over conn and reads them: to the end of
// the stream, or with untilEnd false only up to the last byte (a server that
// lingers before passing the source's close on would count as transfer
// time). The bytes read.
Task<Result<uint64_t>> fetchFromSource(StreamConn& conn, uint64_t count, bool untilEnd = true);
// The same over a connected socket, which it closes.
uint64_t fetchFromSource(int fd, uint64_t count, bool untilEnd = true);

// Starts argv (found on PATH) with its output thrown away; dies if it cannot.
pid_t spawn(std::vector<std::string> argv);
// SIGTERM, then waits for it.
void stopChild(pid_t pid);

// CPU seconds (user + system) of a process, and of this one.
double procCpu(pid_t pid);
double selfCpu();
// Resident set size in KiB (pid 0: this process).
long rssKiB(pid_t pid);
double median(std::vector<double> v);

// Writes content to `name` in this run's scratch directory; its path.
std::string tempFile(const std::string& name, const std::string& content);

}  // namespace lumarin::bench
