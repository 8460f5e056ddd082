// The userspace TCP/IP stack: lwIP behind one process-wide stack object with a
// connection-oriented face.
//
// IP packets read from the TUN device go in through LWIPStack::write; the
// packets lwIP emits go to the one registered output function. Every TCP
// connection an app opens towards any address is accepted and handed, as a
// TCPConn (a StreamConn), to the registered TCP handler; every UDP flow (one
// per app source address and port) becomes a UDPConn handed to the registered
// UDP handler. Registrations are process-wide and outlive stacks.
//
//   registerOutputFn([&](std::span<const uint8_t> p) { return tun.write(p); });
//   registerTCPConnHandler(tcp);
//   registerUDPConnHandler(udp);
//   auto stack = newLWIPStack();            // Result<std::shared_ptr<LWIPStack>>
//   (*stack)->write(packet);                // from the packet-reading thread
//   (*stack)->close();
//
// Threads: write() and the registrations may be called from any thread; every
// call into lwIP happens under one stack lock. Handler tasks, lwIP's timers and
// the guards run on the runtime's loop and take their time from its clock;
// they belong to the stack that was live when they started, whose close()
// cancels them and waits for them (on the loop thread it cannot wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace lumarin::stack {

class TCPConn;
class UDPConn;

// How long close() waits for the stack's tasks.
inline constexpr std::chrono::milliseconds kTaskJoinLimit{2000};

class TCPConnHandler {
 public:
  virtual ~TCPConnHandler() = default;
  // Runs in a task of its own for each accepted connection, with the
  // destination the app connected to. An error aborts the connection (the
  // app sees a reset). Data the app sends before handle() returns is held by
  // lwIP and delivered once it has returned.
  virtual Task<Error> handle(std::shared_ptr<TCPConn> conn, HostPort target) = 0;
};

class UDPConnHandler {
 public:
  virtual ~UDPConnHandler() = default;
  // Runs in a task of its own for each new flow, with the destination of its
  // first datagram. An error closes the flow. Datagrams that arrive meanwhile
  // are queued (up to 64) and passed to receiveTo once connect succeeded.
  virtual Task<Error> connect(std::shared_ptr<UDPConn> conn, HostPort target) = 0;
  // One datagram from the app to target. Called with the stack lock held, in
  // arrival order, never on the loop thread: it must not block and must not
  // call back into the stack (UDPConn::writeFrom) before returning, but a
  // task it starts may; data is valid only during the call.
  virtual Error receiveTo(const std::shared_ptr<UDPConn>& conn, std::span<const uint8_t> data,
                          const HostPort& target) = 0;
};

// Takes one IP packet towards the TUN device. Called with the stack lock held
// (it must not call into the stack); the stack ignores its result.
using OutputFn = std::function<Result<size_t>(std::span<const uint8_t> packet)>;

// Each replaces the process-wide registration under the stack lock. An empty
// output function restores the default, which fails with "output function not
// set"; a null handler makes new connections fail (they are aborted or
// dropped with a log line).
void registerTCPConnHandler(std::shared_ptr<TCPConnHandler> handler);
void registerUDPConnHandler(std::shared_ptr<UDPConnHandler> handler);
void registerOutputFn(OutputFn fn);
// The registered output function (or the default), so that a caller can
// restore it after a failed build.
OutputFn currentOutputFn();

// The longest TCP segment the stack sends when the device below cuts segments
// itself: 64 KiB less room for the IPv4 or IPv6 and TCP headers.
inline constexpr uint16_t kLargeSegment = 65000;
// Whether accepted TCP connections send segments of up to kLargeSegment
// bytes whatever MSS the app announced (the device cuts them to the app's
// size), or of the app's MSS. Set per tunnel build; connections keep what
// they were accepted with.
void setLargeSegments(bool on);

class LWIPStack {
 public:
  ~LWIPStack();
  LWIPStack(const LWIPStack&) = delete;
  LWIPStack& operator=(const LWIPStack&) = delete;

  // Feeds one IP packet in; returns its length. Fails with "stack closed",
  // "short IPv4 packet", "short IPv6 packet", "unknown IP version" or "packet
  // not handled".
  Result<size_t> write(std::span<const uint8_t> packet);
  // Closes once: stops the timer and stall tasks, refuses new flows, closes
  // every UDP flow and aborts every TCP connection, then waits (at most
  // kTaskJoinLimit, not on the loop thread) for the stack's tasks to end.
  // Later calls do nothing.
  void close();
  // Restarts lwIP's timers from the current clock reading.
  void restartTimeouts();

 private:
  friend Result<std::shared_ptr<LWIPStack>> newLWIPStack();
  struct Impl;
  explicit LWIPStack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates the stack: a listener that accepts TCP connections to every address
// and port, a UDP pcb that receives datagrams for every address and port, and
// the timer (every 250 ms) and stall (every 2 s) tasks.
Result<std::shared_ptr<LWIPStack>> newLWIPStack();

// "tcpconn guards: writeMid=%d ..." with the fifteen guard counters.
std::string guardStats();

// Recycled 2048-byte buffers for packet copies. freeBytes keeps a buffer for
// reuse only when it holds at least 2048 bytes.
std::vector<uint8_t> takeBytes();
void freeBytes(std::vector<uint8_t> buf);

}  // namespace lumarin::stack
