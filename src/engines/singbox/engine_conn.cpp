/*
 * Tracks the TCP socket under an engine connection and wraps a protocol's stream. TcpSocket stores
 * a descriptor together with its device and inode. Each use runs fstat again, so a descriptor
 * number that was closed and reused reads as -1. EngineConn forwards all I/O to the inner stream.
 * It tracks whether anything was written, for the deferred header, and whether it was closed,
 * which hides the carrier.
 */
#include "engines/singbox/engine_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/async.h"
#include "base/format.h"
#include "engines/singbox/tcp_info_linux.h"

namespace lumarin::singbox {

namespace {

// Fails for a negative fd, a failed fstat or anything that is not a socket, and leaves dev and ino
// untouched.
bool identity(int fd, uint64_t& dev, uint64_t& ino) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

}  // namespace

void TcpSocket::record(int fd) {
  uint64_t dev = 0, ino = 0;
  // A descriptor that is not a socket is ignored, and the earlier record, if any, stays.
  if (!identity(fd, dev, ino)) return;
  fd_ = fd;
  dev_ = dev;
  ino_ = ino;
}

int TcpSocket::fd() const {
  uint64_t dev = 0, ino = 0;
  // The fd must still be a socket with the recorded device and inode. A slot that was never
  // recorded has fd_ -1 and fails at once.
  if (!identity(fd_, dev, ino) || dev != dev_ || ino != ino_) return -1;
  return fd_;
}

Error TcpSocket::closeWrite() {
  int fd = this->fd();
  if (fd < 0) return closedConnError();
  if (::shutdown(fd, SHUT_WR) != 0) return errorf("shutdown: %w", systemError(errno));
  return {};
}

Result<TcpSendState> TcpSocket::sendState() const {
  int fd = this->fd();
  if (fd < 0) return fail(closedConnError());
  KernelTcpInfo k;
  // readKernelTcpInfo returns an errno value, zero on success.
  if (int e = readKernelTcpInfo(fd, k); e != 0) return fail(errorf("TCP_INFO: %w", systemError(e)));
  TcpSendState s;
  s.state = k.state;
  s.unacked = k.unacked;
  s.notSent = k.notSent;
  s.bytesAcked = k.bytesAcked;
  s.bytesReceived = k.bytesReceived;
  // The states that follow the peer's FIN (or the end of the connection).
  s.peerClosed = s.state == TCP_CLOSE_WAIT || s.state == TCP_LAST_ACK || s.state == TCP_CLOSING ||
                 s.state == TCP_TIME_WAIT || s.state == TCP_CLOSE;
  return s;
}

Context withCarrierSlot(const Context& ctx) {
  if (ctx.value(kCarrierSocket)) return ctx;
  return ctx.withValue(kCarrierSocket, std::make_shared<TcpSocket>());
}

EngineConn::EngineConn(StreamConnPtr inner, bool defersHeader, std::shared_ptr<TcpSocket> socket, std::string tag)
    : inner_(std::move(inner)), defers_(defersHeader), socket_(std::move(socket)), tag_(std::move(tag)) {}

TcpSocket* EngineConn::tcpSocket() {
  // After close() the carrier reads as gone, even if its descriptor is still valid.
  if (closed_ || !socket_ || socket_->fd() < 0) return nullptr;
  return socket_.get();
}

Task<Result<size_t>> EngineConn::read(std::span<uint8_t> buf) { return inner_->read(buf); }

Task<Result<size_t>> EngineConn::write(std::span<const uint8_t> buf) {
  // An empty write reaches the inner stream only while the deferred header is unsent, so it sends
  // the header alone; otherwise it returns 0 at once.
  if (buf.empty() && !needsHandshake()) co_return 0;
  wrote_ = true;
  co_return co_await inner_->write(buf);
}

Task<Error> EngineConn::closeWrite() {
  // A half-close counts as the first write, so needsHandshake() is false after it.
  wrote_ = true;
  return inner_->closeWrite();
}
Error EngineConn::closeRead() { return inner_->closeRead(); }
Error EngineConn::close() {
  closed_ = true;
  return inner_->close();
}
void EngineConn::setReadDeadline(std::optional<TimePoint> t) { inner_->setReadDeadline(t); }
void EngineConn::setWriteDeadline(std::optional<TimePoint> t) { inner_->setWriteDeadline(t); }
HostPort EngineConn::localAddr() const { return inner_->localAddr(); }
HostPort EngineConn::remoteAddr() const { return inner_->remoteAddr(); }

}  // namespace lumarin::singbox
