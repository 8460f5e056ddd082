// The state of one TCP connection of the client stack and what lwIP's
// callbacks, the stack and the connection handle (TCPConn) do with it. Every
// function here runs with the engine lock held. Internal to the netstack;
// include it last (it brings in lwIP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "engines/awg/netstack/signal.h"

// Last: it brings in lwIP's names.
#include "engines/awg/netstack/netstack_internal.h"

namespace lumarin::awg::netstack::detail {

// One TCP connection's state, guarded by the engine lock. The stack's table
// holds it from the dial until lwIP has let go of its pcb; the TCPConn
// handle holds it until closed.
//
// Ownership of the pcb (its callback argument is this record throughout):
//   pcb    - ours: lwIP frees it only after telling us (the err callback),
//            except in TIME_WAIT, where it is moved to `handed` at once;
//   handed - lwIP's (after close(), or in TIME_WAIT): it may vanish without
//            a word, so it is only ever used after finding it on lwIP's
//            lists with this record as its argument.
struct TCPCore {
  enum class Phase { Connecting, Open, Gone };

  Netstack::Core* owner = nullptr;  // valid while the record is in its table
  std::weak_ptr<Netstack::Core> stack;
  struct tcp_pcb* pcb = nullptr;
  struct tcp_pcb* handed = nullptr;
  uint64_t key = 0;
  ip_addr_t lip{}, rip{};
  uint16_t lport = 0, rport = 0;
  HostPort local, remote;
  std::string pair;  // "local->remote" for error texts

  Phase phase = Phase::Connecting;
  Error cause;              // why lwIP (or the stack's close) ended the connection
  bool cleanEnd = false;    // ended by lwIP after both FINs (no error)
  bool userClosed = false;  // close() ran
  bool peerFin = false;     // the peer's FIN arrived
  bool writeShut = false;   // closeWrite() or close()
  bool readShut = false;    // closeRead() or close()
  bool writing = false;     // one write() at a time

  std::deque<std::vector<uint8_t>> rx;  // received, unread
  size_t rxOff = 0;                     // read from rx.front()
  size_t rxBytes = 0;
  size_t rcvBound = 0, sndBound = 0;
  uint64_t acked = 0;

  // Fast recovery lwIP began for a loss, which ends once everything sent
  // before it (up to `recover`) is acknowledged (see recoverAfterInput).
  bool inRecovery = false;
  uint32_t recover = 0;

  std::optional<TimePoint> readDeadline, writeDeadline;
  Signal readable;  // data, FIN, end, deadline change
  Signal writable;  // connected, send room, end, deadline change
  Signal writerTurn;

  uint64_t nextWatch = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
};

// Wakes readers, writers and send-progress watchers.
void wakeAll(TCPCore& c);
// Takes the record out of its stack's table.
void forget(TCPCore& c);
// The owned pcb went to TIME_WAIT: lwIP frees it on its own from now on.
void letGoIfTimeWait(TCPCore& c);
// Reopens the window as far as the receive bound allows.
void grantCredit(TCPCore& c);
// Drops unread data and gives its window back.
void dropUnread(TCPCore& c);
// Copies up to buf.size() unread bytes out and reopens the window by them.
size_t takeData(TCPCore& c, std::span<uint8_t> buf);
// Resets the connection now.
void abortNow(TCPCore& c);
SendState stateOf(const TCPCore& c);
// "<op> tcp local->remote: <reason>" for a connection lwIP ended, a closed
// handle and a passed deadline.
Error failed(const TCPCore& c, const char* op);
Error closedError(const TCPCore& c, const char* op);
Error timeoutErr(const TCPCore& c, const char* op);
bool passed(const std::optional<TimePoint>& d);

}  // namespace lumarin::awg::netstack::detail
