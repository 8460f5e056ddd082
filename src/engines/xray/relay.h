// The relay of one flow between the outbound's end of a link and the
// connection its handler dialed: both directions at once, each direction's
// end passed on (the caller's end of stream becomes closeWrite() upstream,
// the server's becomes the link's end of stream), errors ending the whole
// flow.
//
// Timeouts (the policy level's): connIdle while both directions are open,
// then downlinkOnly once the caller finished sending, uplinkOnly once the
// server finished. A timeout ends the flow as a close by the server would
// (the caller reads what came and then the end of stream; its writes fail
// with the idle error); an interrupt of either pipe or the end of ctx
// interrupts the link; either way the connection is closed and the relay
// returns.
// The connection is left to the caller (closed, or handed to the carrier
// slot).
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"
#include "engines/xray/pipe.h"

namespace lumarin::xray {

struct RelayTimeouts {
  Duration connIdle = std::chrono::seconds(300);
  Duration uplinkOnly = std::chrono::seconds(2);
  Duration downlinkOnly = std::chrono::seconds(5);
};

// "xray: connection idle for %s"
Error idleTimeoutError(Duration d);

// One timer for the whole life of a flow: a deadline that activity pushes
// back. It holds one clock timer at a time and re-arms it only when it fires
// before the current deadline, so that activity costs a clock read. Its
// action runs once, on the loop. Loop only.
class FlowTimer : public std::enable_shared_from_this<FlowTimer> {
 public:
  using Action = std::function<void(Duration timeout)>;
  // Arms the deadline now + timeout (0: never).
  void start(Duration timeout, Action action);
  void setAction(Action action) { action_ = std::move(action); }
  // Activity: the deadline moves to now + the timeout.
  void touch() { last_ = now(); }
  // A new timeout, counted from the last activity.
  void setTimeout(Duration timeout);
  void stop();
  bool fired() const { return fired_; }

 private:
  static TimePoint now();
  void arm(TimePoint at);
  void onTimer();

  TimePoint last_{};
  Duration timeout_{};
  TimePoint armedAt_{};
  std::shared_ptr<TimerHandle> handle_;
  Action action_;
  bool stopped_ = false, fired_ = false;
};

// The first error of the flow (nil for a clean end on both sides); it has
// been submitted to ctx's outbound-error sink and passed to the caller
// through the link.
// timer (may be null) carries on from the dial: the relay sets its action and
// timeouts.
Task<Error> relayStream(Context ctx, Link link, StreamConn& conn, RelayTimeouts t, std::shared_ptr<FlowTimer> timer = nullptr);

// The same for datagrams: each uplink buffer goes to its buffer's address,
// each datagram read comes back with its source. Datagrams without an
// address are dropped; a send that fails for one datagram (an unresolvable
// name) is submitted and the flow goes on.
Task<Error> relayPackets(Context ctx, Link link, PacketConn& conn, RelayTimeouts t);

}  // namespace lumarin::xray
