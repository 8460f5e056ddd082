// Mux.Cool client: many TCP and UDP sessions over a few carrier connections
// (VLESS or VMess streams opened with their Mux.Cool command).
//
// A dial joins the first carrier connection that has room: fewer than
// `concurrency` sessions open, fewer than `maxSessionsPerConnection` taken
// over its life; otherwise it opens a new one. A carrier being connected
// takes sessions at once, and their dials wait for it. UDP sessions use
// carriers of their own, `xudpConcurrency` sessions each, when that is
// positive. A carrier with no session closes after `idleTimeout`.
//
// A session's New frame follows HeaderTiming: by default it carries the
// first write. closeWrite() sends End and keeps reading until the server's
// End; close() sends End and forgets the session. An End with the error
// flag, or a carrier that fails, fails the session's reads and writes with
// the carrier's error ("mux: ..."). A session's received bytes are held up
// to `sessionBuffer`; beyond that the carrier's reader waits for the
// session to be read (every session of that carrier waits with it, as
// Mux.Cool has no flow control of its own). A session not read for
// `stallTimeout` while the carrier waits is dropped (End with the error
// flag to the server; its reads fail) so that it cannot stall the others.
//
// Every carrier's tasks (connect, reader, writer) belong to the client's task
// group; shutdown() stops them and closes every carrier.
#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "base/net.h"
#include "engines/proto/common/header_timing.h"

namespace lumarin::proto {

// Whether TCP or UDP goes through Mux.Cool at all (a negative concurrency
// or xudpConcurrency in the engines' documents) is the engine's choice: it
// dials those through the protocol's own dialers instead.
struct MuxOptions {
  int concurrency = 8;      // sessions per carrier, clamped to 1-1024
  int xudpConcurrency = 0;  // > 0: UDP on carriers of its own, that many sessions each; else with TCP
  size_t maxSessionsPerConnection = 128;
  Duration idleTimeout = std::chrono::seconds(16);
  // A KeepAlive frame goes out when the carrier has sent nothing this long;
  // zero: never.
  Duration keepAliveInterval{};
  Duration connectTimeout = std::chrono::seconds(30);
  HeaderTiming timing;
  size_t sessionBuffer = 512 * 1024;
  Duration stallTimeout = std::chrono::seconds(30);  // zero: wait for the reader however long
};

class MuxClient {
 public:
  // `carrier` opens a stream that speaks Mux.Cool to the server.
  MuxClient(StreamEndpointPtr carrier, MuxOptions opts);
  ~MuxClient();
  MuxClient(const MuxClient&) = delete;
  MuxClient& operator=(const MuxClient&) = delete;

  Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address);
  // A UDP session to one target: one datagram per read and write.
  Task<Result<ConnPtr>> dialPacket(Context ctx, std::string address);
  // An XUDP session: datagrams to and from any address over one session,
  // each tagged with its address. Only servers that speak XUDP honour the
  // tags; others send everything to the first destination. The New frame
  // goes with the first datagram.
  Task<Result<PacketConnPtr>> listenXudp(Context ctx);

  // Closes every carrier and waits for their tasks.
  Task<void> shutdown();

  // Carrier connections open or being opened (for tests and telemetry).
  size_t connections() const;
  const ConnectionProviderInfo& info() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

using MuxClientPtr = std::shared_ptr<MuxClient>;

// ConnType Tunneled; the first hop is the carrier's.
StreamDialerPtr newMuxStreamDialer(MuxClientPtr client);
PacketDialerPtr newMuxPacketDialer(MuxClientPtr client);
// Datagrams to any target: one UDP session per destination.
PacketListenerPtr newMuxPacketListener(MuxClientPtr client);
// Datagrams to any target over one XUDP session per packet socket.
PacketListenerPtr newMuxXudpPacketListener(MuxClientPtr client);

}  // namespace lumarin::proto
