// Connections the engine hands out, and the system TCP socket under them.
//
// EngineConn wraps what a protocol returned:
//   - needsHandshake(): the protocol holds its request header until the
//     application's first write (VLESS, VMess, Trojan, Shadowsocks) and
//     nothing has been written yet;
//   - a zero-length write sends that header alone (and is a no-op once
//     sent, or for protocols that finished their handshake at dial time);
//   - tcpSocket(): the TCP connection this process dialed to carry it (the
//     innermost one of a detour chain), for half-closing the carrier itself
//     and reading its send queue. It is checked against the socket it was
//     at dial time, so a closed and reused descriptor reads as gone.
// closeWrite() is the protocol's own half-close (a VMess end chunk, TLS
// close_notify, a WebSocket close frame); TcpSocket::closeWrite() shuts the
// carrier's sending side without telling the protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/net.h"

namespace lumarin::singbox {

struct TcpSendState {
  int state = 0;          // the kernel's TCP state (TCP_ESTABLISHED ...)
  uint64_t unacked = 0;   // bytes queued and not yet acknowledged (sent or not)
  uint64_t notSent = 0;   // of those, bytes not yet sent
  uint64_t bytesAcked = 0;     // acknowledged by the peer over the connection's life
  uint64_t bytesReceived = 0;  // received from the peer over the connection's life
  bool peerClosed = false;  // the peer sent its FIN (or the connection is gone)
};

class TcpSocket {
 public:
  // Records fd as the carrier (replacing an earlier record: a dial that
  // retries another address keeps the socket that finally carries it).
  void record(int fd);
  // The descriptor while it is still the recorded socket; -1 otherwise.
  int fd() const;
  Error closeWrite();
  Result<TcpSendState> sendState() const;

 private:
  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;
};

// A dial's slot for its carrier socket; each outbound's dial adds one unless
// its context already has it (a detour's dial shares its caller's).
inline const ContextKey<std::shared_ptr<TcpSocket>> kCarrierSocket{"singbox carrier socket"};
Context withCarrierSlot(const Context& ctx);

class EngineConn final : public StreamConn {
 public:
  EngineConn(StreamConnPtr inner, bool defersHeader, std::shared_ptr<TcpSocket> socket, std::string outboundTag);

  bool needsHandshake() const { return defers_ && !wrote_; }
  // Null when no socket of this process carries the connection (or it is
  // gone).
  TcpSocket* tcpSocket();
  // The tag of the outbound whose protocol made the connection (a group's
  // member, not the group).
  const std::string& outboundTag() const { return tag_; }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override;
  Task<Error> closeWrite() override;
  Error closeRead() override;
  Error close() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;
  HostPort remoteAddr() const override;

 private:
  StreamConnPtr inner_;
  bool defers_;
  bool wrote_ = false;
  bool closed_ = false;
  std::shared_ptr<TcpSocket> socket_;
  std::string tag_;
};

using EngineConnPtr = std::unique_ptr<EngineConn>;

}  // namespace lumarin::singbox
