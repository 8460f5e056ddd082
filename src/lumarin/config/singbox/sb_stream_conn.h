// SbStreamConn: every TCP flow through the `singbox` transport, wrapping
// the engine's connection with what a tunnel flow needs:
//
//  - Early header: a protocol that holds its request header until the
//    application writes would leave a server-speaks-first service (SMTP,
//    POP3, IMAP) waiting forever. For those ports, or a flow marked as
//    needing it, the header goes out at open (a zero-length write with a
//    300 ms deadline); for the others a 300 ms kick sends it if the
//    application has not written by then. Reads wait for the kick to settle
//    so that a reply is never awaited before its request left.
//  - Half-close: closeWrite() shuts the carrier socket's sending side; the
//    read side then has 300 s of silence before the idle reaper closes the
//    flow.
//  - Release: with both sides closed, a flow on its own carrier socket is
//    drained (kept open until the server acknowledged everything, the peer
//    closed, 30 s pass without progress or 300 s in all) while the
//    instance it was opened on is current; otherwise it is closed.
//
// All operations run on the loop. Background work (the kick's write, the
// drain) belongs to the transport's task group and holds the connection's
// state, so a drain outlives the object.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/net.h"
#include "engines/singbox/engine_conn.h"
#include "lumarin/config/singbox/sb_core.h"

namespace lumarin::config {

class SbTransport;

inline constexpr Duration kSbEarlyWrite = std::chrono::milliseconds(300);
inline constexpr Duration kSbIdleReap = std::chrono::seconds(300);
inline constexpr Duration kSbDrainTick = std::chrono::milliseconds(100);
inline constexpr Duration kSbDrainStall = std::chrono::seconds(30);
inline constexpr Duration kSbDrainLimit = std::chrono::seconds(300);

// Ports whose servers speak first: SMTP, POP3, IMAP.
bool sbServerSpeaksFirst(uint16_t port);

class SbStreamConn final : public StreamConn {
 public:
  SbStreamConn(singbox::EngineConnPtr inner, std::weak_ptr<SbTransport> transport, SbCorePtr core, uint64_t epoch);
  ~SbStreamConn() override;

  // Called once at open. An early header that fails closes the connection
  // and returns the error.
  Task<Error> armEarlyWrite(HostPort dest, bool early);

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override;
  Error close() override;
  Task<Error> closeWrite() override;
  Error closeRead() override;
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  HostPort localAddr() const override;
  HostPort remoteAddr() const override;

  // Drains when it can, closes otherwise.
  void closeFlush();
  bool closed() const;
  bool draining() const;
  const std::string& outboundTag() const;
  // The send state of the carrier socket under the flow; an error when no
  // socket of this process carries it.
  Result<singbox::TcpSendState> carrierState() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace lumarin::config
