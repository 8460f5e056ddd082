// Outbound handlers: what carries a dispatched flow out of the engine.
//
// The engine builds a handler for each outbound of its document; a client
// may add handlers of its own (they only need a tag, start, close and
// dispatch). The dispatcher gives a handler each flow routed to it as the
// outbound's end of a link: the handler reads what the caller sends from
// link.reader, writes what comes back to link.writer, and must end
// link.writer (close() for a clean end of stream, interrupt() with the error
// otherwise) before its dispatch returns. For a UDP flow every buffer carries
// its datagram's address (destination going up, source coming back).
//
// Errors a handler meets are submitted to the flow context's outbound-error
// sink (context_slots.h); a dispatch returns nothing.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/net.h"
#include "engines/xray/pipe.h"

namespace lumarin::xray {

enum class Network { Tcp, Udp };
const char* networkName(Network n);  // "tcp", "udp"

struct Destination {
  Network network = Network::Tcp;
  HostPort addr;
  // "tcp:host:port"
  std::string str() const;
};

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  virtual const std::string& tag() const = 0;
  virtual Error start() = 0;
  // Ends the handler: flows it still carries end too. Idempotent.
  virtual Error close() = 0;
  virtual Task<void> dispatch(Context ctx, Destination dest, Link link) = 0;

  // Carriers shared by several flows (multiplexed sessions). Retired ones
  // take no new flow and close when their last flow ends; released ones
  // close now. Handlers without shared carriers ignore both.
  virtual void retireCarriers() {}
  virtual void releaseCarriers() {}
};

using OutboundHandlerPtr = std::shared_ptr<OutboundHandler>;

}  // namespace lumarin::xray
