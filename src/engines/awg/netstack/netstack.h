// Netstack: the AmneziaWG device's client-side userspace network stack.
//
// It owns the tunnel's local addresses and originates connections from them:
// TCP dials (StreamConn, with deadlines and half-close), UDP sockets bound to
// a local address (PacketConn, or a connected Conn), and DNS lookups through
// the tunnel's DNS servers. IP packets it emits go to the output function
// (the device encrypts them); packets the device decrypted come in through
// input(). Unlike the tunnel's stack it accepts only packets addressed to one
// of its own addresses, and it listens nowhere: a SYN from the far side is
// answered with a reset.
//
//   auto ns = Netstack::create({.addresses = {"10.8.0.2", "fd00::2"},
//                               .dnsServers = {"10.8.0.1"}, .mtu = 1420});
//   (*ns)->setOutput([&dev](std::span<const uint8_t> p) { dev.sendPacket(p); });
//   // device's inbound sink: [&](std::span<const uint8_t> p) { (*ns)->input(p); }
//   HostPort server{"10.8.0.1", 80};   // named: see below
//   auto conn = co_await (*ns)->dialTCP(ctx, server);
//   auto ips = co_await (*ns)->lookupHost(ctx, "example.test");
//
// g++ 12 destroys a braced temporary inside a co_await expression twice
// (co_await dialTCP(ctx, {"10.8.0.1", 80}) frees its string twice): name
// such arguments before the co_await.
//
// Threads: every member may be called from any thread; each call into lwIP
// happens under one lock shared by every Netstack of the process. The output
// function runs under that lock: it must not block and must not call into a
// Netstack (a packet fed back from inside it is held, up to the queue depth,
// and taken in once the current call leaves lwIP). Coroutines resume on the
// runtime's loop; timers read the runtime's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace lumarin::awg::netstack {

// Per-connection TCP buffer sizes in bytes. A new connection uses def for its
// receive window and send buffer; a change of the bounds moves every open
// connection into [min, max].
struct BufferBounds {
  size_t min = 4 * 1024;
  size_t def = 512 * 1024;
  size_t max = 512 * 1024;
  bool operator==(const BufferBounds&) const = default;
};

// The largest bound setTCPBufferBounds takes.
size_t maxTCPBuffer();

struct Options {
  // IP literals: the tunnel's local addresses (IPv4 and IPv6).
  std::vector<std::string> addresses;
  // IP literals, asked in order by lookupHost.
  std::vector<std::string> dnsServers;
  int mtu = 1420;
  BufferBounds tcpBuffers;
  // Packets held while a call is inside lwIP (see the header comment).
  size_t queueDepth = 128;
};

// What the stack knows of one TCP connection's sending side.
struct SendState {
  // Our FIN was acknowledged, the connection is gone, or it failed.
  bool ourSideFinished = false;
  // The peer sent its FIN.
  bool peerClosed = false;
  // Bytes the peer has acknowledged so far; grows while it acknowledges.
  uint64_t ackProgress = 0;
  // Whether the connection was found at all.
  bool found = false;
};

struct Counters {
  uint64_t packetsIn = 0;    // taken into lwIP
  uint64_t notOurs = 0;      // dropped: destination is none of our addresses
  uint64_t malformed = 0;    // dropped: not an IP packet we can read
  uint64_t filtered = 0;     // dropped: neighbour discovery on a point-to-point link
  uint64_t heldDropped = 0;  // dropped: fed back from the output while the hold queue was full
  uint64_t packetsOut = 0;   // handed to the output function
  uint64_t outDropped = 0;   // not handed out: no output, or a source that is not the interface's
  uint64_t udpDropped = 0;   // datagrams dropped because a socket's queue was full
};

// Keeps a send-progress notification registered; unregisters on destruction.
class SendProgressWatch {
 public:
  SendProgressWatch() = default;
  SendProgressWatch(SendProgressWatch&&) noexcept = default;
  SendProgressWatch& operator=(SendProgressWatch&&) noexcept;
  ~SendProgressWatch();
  // Whether the connection was found and the notification registered.
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  friend class Netstack;
  explicit SendProgressWatch(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  std::function<void()> cancel_;
};

class Netstack : public std::enable_shared_from_this<Netstack> {
 public:
  using OutputFn = std::function<void(std::span<const uint8_t> packet)>;

  // Fails with "netstack: ..." texts for bad options.
  static Result<std::shared_ptr<Netstack>> create(Options opts);
  ~Netstack();
  Netstack(const Netstack&) = delete;
  Netstack& operator=(const Netstack&) = delete;

  void setOutput(OutputFn fn);
  // One IP packet from the device. Anything not addressed to us, or not a
  // readable IPv4/IPv6 packet, is dropped and counted.
  void input(std::span<const uint8_t> packet);

  // Fails (changing nothing) unless 0 < min <= def <= max <= maxTCPBuffer().
  Error setTCPBufferBounds(BufferBounds b);
  BufferBounds tcpBufferBounds() const;

  // Connects from the first local address of the destination's family. The
  // context bounds the dial (deadline, cancellation).
  Task<Result<StreamConnPtr>> dialTCP(Context ctx, HostPort remote);
  // A UDP socket on local (one of our addresses; port 0 picks one).
  Result<PacketConnPtr> listenUDP(const HostPort& local);
  // A UDP socket connected to remote, from local, or from the first local
  // address of remote's family when local's host is empty.
  Result<ConnPtr> dialUDP(const HostPort& local, const HostPort& remote);
  // A (IPv4) and AAAA (IPv6) addresses of name, asked from the DNS servers
  // over this stack (UDP, then TCP when the answer was truncated): IPv4
  // answers first. Only the families the stack has addresses of are asked
  // (both when it has none). An IP literal answers itself.
  Task<Result<std::vector<std::string>>> lookupHost(Context ctx, std::string name);

  SendState sendState(const HostPort& local, const HostPort& remote) const;
  // Calls fn on the loop whenever the connection's send state changes
  // (acknowledged data, our FIN acknowledged, the peer's FIN, the end).
  [[nodiscard]] SendProgressWatch notifySendProgress(const HostPort& local, const HostPort& remote,
                                                     std::function<void()> fn);

  const Options& options() const { return opts_; }
  Counters counters() const;
  // TCP connections and UDP sockets of this stack not closed yet.
  size_t openConnections() const;

  // Aborts every connection (resets are sent), closes every socket and
  // takes the stack's addresses out of lwIP. Later calls do nothing.
  void close();

  struct Core;

 private:
  Netstack(Options opts, std::shared_ptr<Core> core);
  Options opts_;
  std::shared_ptr<Core> core_;
};

}  // namespace lumarin::awg::netstack
