// How an outbound reaches a host: through its `detour` outbound, or directly
// (names resolved by the instance's resolver with the outbound's strategy,
// each address tried in turn, every socket made by the process's socket
// factory with the instance's hooks, the outbound's routing mark and bound
// interface, and recorded as the dial's carrier socket).
#pragma once

#include <memory>
#include <string>

#include "base/net.h"
#include "engines/singbox/engine_env.h"
#include "engines/singbox/options.h"

namespace lumarin::singbox {

class OutboundDialer {
 public:
  OutboundDialer(EnvPtr env, std::string ownerTag, DialOptions dial);

  Task<Result<StreamConnPtr>> connectTcp(Context ctx, HostPort dest) const;
  // An endpoint whose every connect is connectTcp(server). Info: Direct with
  // the server as first hop; through a detour, Tunneled.
  StreamEndpointPtr tcpEndpoint(HostPort server) const;

  Task<Result<PacketConnPtr>> listenUdp(Context ctx, HostPort dest) const;
  // Datagrams to and from server only.
  PacketEndpointPtr udpEndpoint(HostPort server) const;
  // Each dial: a UDP socket bound to the dialed address.
  PacketDialerPtr udpDialer() const;

  bool direct() const { return impl_->dial.detour.empty(); }

  struct Impl {
    EnvPtr env;
    std::string owner;
    DialOptions dial;
  };

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace lumarin::singbox
