// The device's UDP binding: one socket made from the process's direct-socket
// settings (firewall mark, bound device; a UAPI fwmark replaces the mark),
// dual-stack when the system has IPv6, with batched I/O:
//
// - receiveBatch() takes every queued datagram it can in one recvmmsg call,
//   into slots large enough for any datagram (untouched slot pages cost no
//   memory);
// - queue() collects outgoing datagrams and flush() sends them with one
//   sendmmsg call, consecutive same-size datagrams to one peer as a single
//   UDP GSO send where the kernel offers it;
// - sendNow() sends one datagram at once (handshake messages, so that their
//   errors are reported with them).
// A datagram the socket cannot take yet (EAGAIN) stays queued; the owner
// waits for writability and flushes again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "engines/awg/ip.h"

namespace lumarin::awg {

class UdpBind {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kSlot = 65536;
  static constexpr size_t kMaxQueued = 1024;

  static Result<std::unique_ptr<UdpBind>> open(const boost::asio::any_io_executor& ex, const std::string& bindAddress,
                                               uint16_t port, uint32_t fwmark);
  ~UdpBind();

  boost::asio::ip::udp::socket& socket() { return sock_; }
  uint16_t port() const { return port_; }

  struct Datagram {
    Endpoint from;
    std::span<uint8_t> data;
  };
  // Up to kBatch datagrams already waiting; empty when none (or on a
  // transient error, which is returned for the log).
  Error receiveBatch(std::vector<Datagram>& out);

  Error sendNow(const Endpoint& to, std::span<const uint8_t> d);
  // Adds a datagram to the outgoing batch; false when the queue is full (the
  // datagram is dropped, as by a full link).
  bool queue(const Endpoint& to, std::span<const uint8_t> d);
  bool hasQueued() const { return !out_.empty(); }
  struct Flushed {
    size_t sent = 0;
    Error err;                // the first hard error (those datagrams are dropped)
    bool wouldBlock = false;  // some remain queued
  };
  Flushed flush();

 private:
  explicit UdpBind(const boost::asio::any_io_executor& ex);
  bool toSockaddr(const Endpoint& e, struct sockaddr_storage& ss, unsigned& len) const;
  Error opError(const char* call, const Endpoint& to, int err) const;

  boost::asio::ip::udp::socket sock_;
  bool v6_ = false;
  uint16_t port_ = 0;
  std::string local_;  // the bound address, for error texts
  bool gso_ = true;

  std::unique_ptr<uint8_t[]> slots_;
  struct Out {
    Endpoint to;
    size_t off, len;
  };
  std::vector<Out> out_;
  std::vector<uint8_t> arena_;
};

}  // namespace lumarin::awg
