// The carrier connections of the Mux.Cool client and the sessions on them
// (internal to mux_client.cpp): a carrier's state, its send queue and
// receive decoder, and its task, which connects it, then reads frames into
// its sessions and writes their queued frames until it fails or idles out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/async.h"
#include "base/net.h"
#include "engines/proto/common/async_event.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/target_address.h"
#include "engines/proto/mux/frame_codec.h"
#include "engines/proto/mux/mux_client.h"

namespace lumarin::proto::mux {

// Datagrams a UDP session holds unread; later ones are dropped.
inline constexpr size_t kMaxDatagrams = 256;

const Error& serverClosedError();   // "mux: the server closed the connection"
const Error& sessionFailedError();  // the server's End with the error flag
const Error& clientClosedError();   // the client was shut down
const Error& stalledError();        // a session dropped for not reading

struct Carrier;

struct Session {
  uint16_t id = 0;
  Network net = Network::Tcp;
  TargetAddress target;
  HostPort targetAddr;
  std::shared_ptr<Carrier> carrier;
  // Received.
  std::vector<uint8_t> rx;
  size_t rxHead = 0;
  std::deque<std::vector<uint8_t>> datagrams;
  std::deque<HostPort> sources;  // of each datagram, for XUDP
  bool remoteEnded = false, remoteFailed = false;
  bool stalled = false;          // dropped for not reading: its reads fail
  std::optional<GlobalId> xudp;  // an XUDP session: New waits for the first datagram's address
  AsyncEvent readable;
  // Sent.
  bool newSent = false, endSent = false, closed = false;
  std::shared_ptr<TimerHandle> newTimer;
  std::shared_ptr<DialTrace> trace;
  std::optional<TimePoint> readDeadline, writeDeadline;

  size_t rxSize() const { return rx.size() - rxHead; }
  void append(std::span<const uint8_t> data) {
    if (rxHead > 0 && rx.size() + data.size() > rx.capacity()) {
      rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(rxHead));
      rxHead = 0;
    }
    rx.insert(rx.end(), data.begin(), data.end());
  }
};

struct Carrier {
  enum class State { Connecting, Open, Broken };

  std::function<void(const Carrier*)> onBroken;  // the pool forgets it
  bool udp = false;
  State state = State::Connecting;
  Error err;
  StreamConnPtr conn;
  std::shared_ptr<DialTrace> trace = std::make_shared<DialTrace>();
  std::map<uint16_t, std::shared_ptr<Session>> sessions;
  uint32_t nextId = 1;
  size_t taken = 0;
  std::vector<uint8_t> queued;
  uint64_t queuedEnd = 0, writtenEnd = 0;
  AsyncEvent wantWrite, written, roomFreed, connected;
  TimePoint lastSend{};
  std::optional<TimePoint> idleSince;
  FrameDecoder dec;

  void queue(size_t before) {
    queuedEnd += queued.size() - before;
    wantWrite.notifyAll();
  }
  void sendEnd(uint16_t id) {
    size_t before = queued.size();
    appendEnd(queued, id, false);
    queue(before);
  }
  void forget(uint16_t id) {
    sessions.erase(id);
    if (sessions.empty()) {
      idleSince = Runtime::get().clock().now();
      wantWrite.notifyAll();  // the writer times the idle close
    }
  }
  void fail(const Error& e);
};

// Connects the carrier through `endpoint`, then runs its reader and writer
// until it fails; a member of the client's task group.
Task<void> runCarrier(std::shared_ptr<Carrier> c, StreamEndpointPtr endpoint, MuxOptions opts, Context ctx);

}  // namespace lumarin::proto::mux
