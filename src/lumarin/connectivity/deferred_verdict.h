// The deferred UDP verdict between the combined check and the tunnel:
//
//   idle --arm--> armed --settle--> settled
//     ^______________ reset (new generation) ___|
//
// A check that reported "connected" with UDP still pending arms the state;
// the task awaiting the UDP result settles it and delivers the verdict to
// every sink attached meanwhile. A sink attached after settling gets the
// verdict at once; one attached while idle is refused. Every reset starts a
// new generation, and a settle or re-check of an older one is dropped. One
// lock guards the state; it is never held while calling out.
//
// The tasks of a generation (its probes, the wait for its verdict, the
// re-checks of its sinks) belong to that generation: a reset cancels them.
#pragma once

#include <cstdint>

#include "lumarin/connectivity/connectivity.h"

namespace lumarin::connectivity {

// Marks generation gen pending on listener (nothing if gen is stale).
void armDeferredUDPVerdict(uint64_t gen, PacketListenerPtr listener);
// Waits up to 12 s for the result in queue and settles generation gen.
Task<void> awaitDeferredUDPVerdict(uint64_t gen, VerdictQueuePtr queue);
// Starts op as a task of the current generation; false (op dropped) when a
// reset is cancelling it.
bool spawnInGeneration(Task<void> op, const char* what);

// The UDP probe of the checks, started in a task of the current generation;
// a fault in it gives a result that says UDP is not supported, faultMessage
// being its text. A probe cancelled by a reset closes its queue.
VerdictQueuePtr startDNSProbe(PacketListenerPtr listener, const char* faultMessage);
// The UDP verdict source's queue for listener, or null.
VerdictQueuePtr verdictSourceQueue(const PacketListenerPtr& listener);

// ERR_PROXY_SERVER_UDP_NOT_SUPPORTED with message.
Error udpNotSupported(std::string message);

}  // namespace lumarin::connectivity
