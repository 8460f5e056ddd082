// Process-wide state of the userspace stack, shared by its units. lwIP keeps
// its own state in globals, so this state is process-wide too and is never
// torn down: stacks come and go on top of it.
//
// Lock order: the stack lock (`State::mu`), then a connection's lock, then
// the UDP table lock. Nothing that holds a connection's lock calls into lwIP
// (lwIP may call back into that connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async.h"
#include "base/net.h"
#include "base/task_group.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "stack/lwip_stack.h"

namespace lumarin::stack::detail {

struct GuardCounters {
  std::atomic<uint64_t> writeMid{0}, writeNil{0}, closeWrite{0}, refusedSkip{0}, abortFreed{0}, closeFreed{0},
      rxClosedFree{0}, udpStaleGen{0}, idleHalfClose{0}, recvStall{0}, timeWaitFree{0}, ownedFree{0}, stalePcb{0},
      orphanPcb{0}, flowReset{0};
};
GuardCounters& guards();

// Logs text at warning level the first time it is seen in this process.
void warnOnce(std::string_view text);

struct State {
  std::mutex mu;  // the stack lock: every call into lwIP happens under it
  // Where a chained packet is gathered on its way out; under the lock.
  std::vector<uint8_t> outBuf;
  std::shared_ptr<TCPConnHandler> tcpHandler;
  std::shared_ptr<UDPConnHandler> udpHandler;
  OutputFn output;  // empty: the default, which fails
  // TCP connections by key; the key is also each pcb's callback argument.
  std::unordered_map<uint32_t, std::shared_ptr<TCPConn>> tcp;
  std::mt19937 keyRng{std::random_device{}()};
  std::mutex udpMu;  // guards `udp`; a leaf lock
  // UDP flows by the app's address ("host:port", IPv6 hosts in brackets).
  std::unordered_map<std::string, std::shared_ptr<UDPConn>> udp;
  // Incremented by every stack close; a UDP flow may send only in the
  // generation it was born in (its pcb is gone afterwards).
  std::atomic<uint64_t> generation{0};
  struct netif netif {};
  // The live stack's tasks (null before the first stack); a leaf lock, so
  // that tasks can be started from under any other lock.
  std::mutex tasksMu;
  std::shared_ptr<TaskGroup> tasks;  // tasksMu
};
// The process's stack state; lwIP is initialised on first use.
State& state();

// Monotonic nanoseconds from the runtime clock, never 0.
int64_t monoStamp();
// Wall-clock nanoseconds from the runtime clock.
int64_t wallStamp();

HostPort toHostPort(const ip_addr_t& addr, uint16_t port);
// An IP literal (IPv4-mapped IPv6 becomes IPv4) as an lwIP address.
Result<ip_addr_t> toIPAddr(const std::string& host);

// Starts op on the loop after the caller has returned, never inline: callers
// hold the stack lock, which the task may want. The task belongs to the live
// stack (its close cancels and awaits it); with no live stack it is dropped
// unstarted.
void spawnLater(Task<void> op, const char* what);

// TCP side (tcp_conn.cpp). All under the stack lock.
err_t tcpAccept(void* arg, struct tcp_pcb* newpcb, err_t err) noexcept;
// Aborts write-closed connections idle since before now - 300 s (at most 256
// per sweep); now is wall-clock ns.
void reapIdleHalfClosed(int64_t wallNow);
// Resets flows whose received data has not moved since before now - 30 s;
// now is a monotonic stamp.
void reapStalledReceives(int64_t monoNow);

// UDP side (udp_conn.cpp).
void udpRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) noexcept;
// Closes every UDP flow (stack close). Under the stack lock.
void closeAllUDP();

}  // namespace lumarin::stack::detail
