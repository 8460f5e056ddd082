// State of the client stacks shared by their units (netstack, tcp_conn,
// udp_socket). Include it last: it brings in lwIP (lwip_glue.h).
//
// One lwIP instance serves every Netstack of the process; its globals are
// guarded by the engine lock. Each Netstack owns one lwIP interface per
// local address; every pcb it opens is bound to the interface of its local
// address, so lwIP never routes a connection's packets by itself.
//
// Lock order: the engine lock, then a Signal's own lock (inside notifyAll).
// Nothing runs user code under the engine lock except the output function.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/net.h"
#include "base/task_group.h"
#include "engines/awg/netstack/netstack.h"

// Last: lwIP's names would rename identifiers of the headers after them.
#include "engines/awg/netstack/lwip_glue.h"

namespace lumarin::awg::netstack {

namespace detail {

struct TCPCore;
struct UDPCore;

// One local address and the lwIP interface that owns it.
struct Iface {
  struct netif nif {};
  ip_addr_t addr{};
  bool v6 = false;
  std::string text;                // the address as given, normalised
  Netstack::Core* core = nullptr;  // null once the stack closed
};

struct Held {
  std::weak_ptr<Netstack::Core> stack;
  std::vector<uint8_t> bytes;
};

struct Engine {
  std::mutex mu;  // every call into this lwIP happens under it
  // Packets fed back into a stack from inside an output function, taken in
  // before the lock is released.
  std::vector<Held> held;
  uint64_t nextKey = 1;  // connection keys, never reused
};
// The process's engine; lwIP is initialised on first use.
Engine& engine();

// Holds the engine lock. Packets fed back meanwhile are taken in before it is
// released.
class Locked {
 public:
  Locked();
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
};

// Whether this thread holds the engine lock (inside lwIP).
bool insideLwip();

// An IP literal (IPv4-mapped IPv6 becomes IPv4) as an lwIP address.
Result<ip_addr_t> parseIP(const std::string& host);
HostPort toHostPort(const ip_addr_t& addr, uint16_t port);
// "host:port" of an lwIP address, IPv6 in brackets.
std::string addrText(const ip_addr_t& addr, uint16_t port);

// The errors callers match with isErrno(): "<op> <net> <addr>: <reason>"
// wrapping the system error.
Error opError(const char* op, const char* net, const std::string& addr, int errnum);
Error opError(const char* op, const char* net, const std::string& addr, const Error& cause);
// "netstack: stack closed"
const Error& stackClosedError();

}  // namespace detail

struct Netstack::Core : std::enable_shared_from_this<Netstack::Core> {
  Options opts;
  std::vector<std::unique_ptr<detail::Iface>> ifaces;
  OutputFn output;
  BufferBounds bounds;
  Counters counters;
  bool closed = false;
  std::unordered_map<uint64_t, std::shared_ptr<detail::TCPCore>> tcp;
  std::unordered_map<uint64_t, std::shared_ptr<detail::UDPCore>> udp;
  // The timer task; cancelled by close().
  TaskGroup tasks{"the netstack's timers"};

  // The interface that owns addr, or null.
  detail::Iface* ifaceOf(const ip_addr_t& addr) const;
  // The first interface of a family, or null.
  detail::Iface* firstOf(bool v6) const;
  // Takes one packet into lwIP (engine lock held).
  void take(std::span<const uint8_t> packet);
};

namespace detail {

// TCP (tcp_conn.cpp). All but dialTCP run with the engine lock held.
Task<Result<StreamConnPtr>> dialTCP(std::shared_ptr<Netstack::Core> core, Context ctx, HostPort remote);
void abortAllTCP(Netstack::Core& core);
// Lets go of pcbs lwIP may now free on its own, and forgets connections
// that are closed and gone from lwIP. Runs before every timer pass.
void sweepTCP(Netstack::Core& core);
void applyTCPBounds(Netstack::Core& core);
// Connections whose handle is not closed yet.
size_t openTCP(const Netstack::Core& core);
SendState tcpSendState(const Netstack::Core& core, const HostPort& local, const HostPort& remote);
// Empty when the connection is unknown; otherwise a function that removes
// the registration.
std::function<void()> watchTCP(Netstack::Core& core, const HostPort& local, const HostPort& remote,
                               std::function<void()> fn);

// What a TCP segment about to go in finds of its connection, for the loss
// recovery lwIP lacks (tcp_core.cpp): lwIP leaves fast recovery on the first
// acknowledgement of new data, so several losses in one window would each
// wait for a retransmission timeout. An acknowledgement that covers only
// part of what was in flight when recovery began (a partial one) instead
// retransmits the next unacknowledged segment at once and stays in recovery.
struct RecoveryProbe {
  std::shared_ptr<TCPCore> conn;  // null: not a segment of a connection of ours
  struct tcp_pcb* pcb = nullptr;
  bool wasInRecovery = false;
  uint32_t sentUpTo = 0;  // snd_nxt before the segment
};
// Engine lock held; pkt is a whole IP packet addressed to one of core's addresses.
RecoveryProbe probeRecovery(Netstack::Core& core, std::span<const uint8_t> pkt);
void recoverAfterInput(const RecoveryProbe& probe);

// UDP (udp_socket.cpp).
Result<PacketConnPtr> listenUDP(const std::shared_ptr<Netstack::Core>& core, const HostPort& local);
Result<ConnPtr> dialUDP(const std::shared_ptr<Netstack::Core>& core, const HostPort& local, const HostPort& remote);
// Engine lock held.
void closeAllUDP(Netstack::Core& core);

}  // namespace detail

}  // namespace lumarin::awg::netstack
