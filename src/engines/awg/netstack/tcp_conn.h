// TCPConn: a TCP connection the client stack dialed, as a StreamConn.
//
// Received data waits on the connection; the window reopens as read() takes
// it, so the connection never holds more than its receive bound. write()
// queues at most the send bound in lwIP and waits for acknowledgements.
// Deadlines follow Go's net.Conn: a passed deadline fails pending and later
// operations with an error that wraps timeoutError() until it is moved.
//
// closeWrite() sends FIN after the queued data (the peer reads EOF).
// closeRead() drops what is queued and acknowledges whatever still comes, so
// the peer is never reset for sending. close() sends FIN and hands the
// connection to lwIP to finish, or resets it when received data was left
// unread (as a kernel socket does).
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/net.h"
#include "engines/awg/netstack/netstack.h"

namespace lumarin::awg::netstack {

namespace detail {
struct TCPCore;
}

class TCPConn final : public StreamConn {
 public:
  explicit TCPConn(std::shared_ptr<detail::TCPCore> core);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override;
  Error close() override;
  Task<Error> closeWrite() override;
  Error closeRead() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;
  HostPort remoteAddr() const override;

  // The connection's send state (as Netstack::sendState finds it).
  SendState sendState() const;
  // The connection's current receive and send bounds.
  std::pair<size_t, size_t> buffers() const;

 private:
  std::shared_ptr<detail::TCPCore> c_;
};

}  // namespace lumarin::awg::netstack
