// UDPConn: one UDP flow of an app (one source address and port), as the
// userspace stack hands it to the UDP handler.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/net.h"

struct udp_pcb;

namespace lumarin::stack {

class UDPConnHandler;

namespace detail {
struct UDPAccess;
}

class UDPConn final : public std::enable_shared_from_this<UDPConn> {
 public:
  enum class State : int { Connecting, Connected, Closed };

  // The app's address and port.
  HostPort localAddr() const { return local_; }
  // Sends data to the app as a datagram from src (an IP address and port:
  // the remote the reply comes from). Returns the data's length. Fails with
  // "not connected" before the handler's connect succeeded, "connection
  // closed" after close, and "lwip stack closed" when the flow belongs to a
  // stack that has been closed since. Must not be called from receiveTo.
  Result<size_t> writeFrom(std::span<const uint8_t> data, const HostPort& src);
  // Ends the flow; a later datagram from the same source starts a new one.
  Error close();

  State state() const;

 private:
  friend struct detail::UDPAccess;
  UDPConn(udp_pcb* pcb, std::shared_ptr<UDPConnHandler> handler, HostPort local, uint64_t generation);

  struct Early {
    std::vector<uint8_t> data;
    HostPort target;
  };
  static constexpr size_t kEarlyQueue = 64;

  mutable std::mutex mu_;
  udp_pcb* pcb_;  // null after close
  std::shared_ptr<UDPConnHandler> handler_;
  const HostPort local_;
  State state_ = State::Connecting;
  std::deque<Early> early_;  // datagrams that came while connecting
  const uint64_t generation_;
};

}  // namespace lumarin::stack
