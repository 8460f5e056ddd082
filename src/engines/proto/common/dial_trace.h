// DialTrace: what a connection's dial has reached so far, stamped with the
// runtime clock. Layers fill it in as they pass each step; the engines' probes
// read it to say how far a failed dial got ("TCP up, no ServerHello").
// A trace belongs to one dial and is touched on the loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace lumarin::proto {

struct DialTrace {
  std::optional<TimePoint> tcpConnected;      // the first hop's TCP handshake completed
  std::optional<TimePoint> clientHelloSent;   // our TLS ClientHello was written
  std::optional<TimePoint> serverHelloSeen;   // the server's first TLS handshake record arrived
  std::optional<TimePoint> firstByteBack;     // the first byte of the proxied stream arrived
  std::optional<TimePoint> chainFirstHopUp;   // the first outbound of a chain carried our stream
  std::optional<TimePoint> firstDataAcked;    // the peer acknowledged our first data (TCP_INFO), where known
  std::string firstHop;                       // host:port the TCP connection went to

  static void mark(std::optional<TimePoint>& slot, TimePoint now) {
    if (!slot) slot = now;
  }
};

// A dial that wants its trace puts one into its context; every layer that
// sees the context fills it in (nothing is recorded when the slot is absent).
inline const ContextKey<std::shared_ptr<DialTrace>> kDialTrace{"dial trace"};

inline DialTrace* dialTrace(const Context& ctx) {
  const auto* p = ctx.value(kDialTrace);
  return p ? p->get() : nullptr;
}

}  // namespace lumarin::proto
