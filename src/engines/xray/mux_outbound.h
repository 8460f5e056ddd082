// Mux.Cool for the VLESS and VMess outbounds: the shared carriers of an
// outbound and how they are retired and released.
//
// A MuxPool holds the outbound's current Mux.Cool client: every new flow
// becomes a session on one of its carrier connections. retire() starts a new
// client for new flows and keeps the old one while its sessions run (its
// carriers close on their own once idle); release() closes the retired
// clients now, ending what still runs on them; close() ends every client.
// Any thread may call them: the clients themselves are looked at and torn
// down on the loop. A pool is made with make_shared.
//
// UDP rides XUDP sessions on the same pool. Datagrams to port 443 follow
// xudpProxyUDP443: "reject" refuses them, "allow" sends them over the mux,
// "skip" sends them over a connection of their own (the protocol's plain
// packet listener).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net.h"
#include "engines/proto/mux/mux_client.h"

namespace lumarin::xray {

// Shared carriers of a handler (handlers.h calls these).
class SharedCarriers {
 public:
  virtual ~SharedCarriers() = default;
  virtual void retire() = 0;
  virtual void release() = 0;
  virtual void close() = 0;
};

class MuxPool final : public SharedCarriers, public std::enable_shared_from_this<MuxPool> {
 public:
  MuxPool(StreamEndpointPtr carrier, proto::MuxOptions opts);
  ~MuxPool() override;

  // The client new flows go to; null once closed.
  proto::MuxClientPtr current() const;
  void retire() override;
  void release() override;
  void close() override;

 private:
  StreamEndpointPtr carrier_;
  proto::MuxOptions opts_;
  mutable std::mutex mu_;
  proto::MuxClientPtr current_;
  std::vector<proto::MuxClientPtr> retired_;
  bool closed_ = false;
};

// TCP over the pool's current client.
StreamDialerPtr newMuxPoolStreamDialer(std::shared_ptr<MuxPool> pool);
// XUDP over the pool's current client, with the port 443 policy ("reject",
// "allow", "skip"; plain carries port 443 for "skip").
PacketListenerPtr newMuxPoolPacketListener(std::shared_ptr<MuxPool> pool, std::string udp443, PacketListenerPtr plain);

// "xray: UDP to port 443 is refused on the mux (xudpProxyUDP443 reject)"
const Error& udp443RefusedError();

}  // namespace lumarin::xray
