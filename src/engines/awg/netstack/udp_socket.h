// UDP sockets of the client stack, bound to one of its local addresses:
// UDPSocket (a PacketConn: datagrams to and from anyone) and UDPConnected (a
// Conn: datagrams to one remote, and only its datagrams are read).
//
// Received datagrams wait on the socket, at most 256 of them and 1 MiB; more
// are dropped and counted, as a full kernel socket buffer drops them. A read
// into a smaller buffer takes the datagram's head and drops the rest.
// Deadlines follow Go's net.PacketConn: a passed deadline fails pending and
// later operations with an error that wraps timeoutError().
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/net.h"

namespace lumarin::awg::netstack {

namespace detail {
struct UDPCore;
}

class UDPSocket final : public PacketConn {
 public:
  explicit UDPSocket(std::shared_ptr<detail::UDPCore> core);
  ~UDPSocket() override;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override;
  // dst must be an IP literal of the socket's family (IPv4-mapped IPv6 counts
  // as IPv4).
  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override;
  Error close() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;

 private:
  std::shared_ptr<detail::UDPCore> c_;
};

class UDPConnected final : public Conn {
 public:
  explicit UDPConnected(std::shared_ptr<detail::UDPCore> core);
  ~UDPConnected() override;
  UDPConnected(const UDPConnected&) = delete;
  UDPConnected& operator=(const UDPConnected&) = delete;

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override;
  Error close() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;
  HostPort remoteAddr() const override;

 private:
  std::shared_ptr<detail::UDPCore> c_;
};

}  // namespace lumarin::awg::netstack
