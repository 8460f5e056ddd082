// The TCP side of the tunnel: each connection the stack accepts is dialed to
// the same destination through the tunnel's stream dialer and relayed both
// ways.
//
// Relay rules, device side D and proxy side P:
//  - the download (P to D) ends with FIN to the app, or with a reset when
//    P's error declares itself flow-resetting; then P's reading side closes;
//  - the upload (D to P) ends with FIN to the server, except when the app
//    reset the connection; then D's reading side closes;
//  - an app reset closes P at once when the upload is over (or ends with
//    it), else at the latest 300 s later (the upload is stuck writing to a
//    server that does not read).
// Back-pressure: each direction reads only as fast as the other side takes
// the bytes, and the stack reopens its window only as the relay reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/net.h"
#include "base/task_group.h"
#include "stack/lwip_stack.h"

namespace lumarin::tun2socks {

inline constexpr Duration kResetCloseDelay = 300s;
// Copy buffer sizes from 1 to this are used as given; any other is 32 KiB.
inline constexpr int kMaxFixedCopyBuffer = 32767;
inline constexpr size_t kDefaultCopyBuffer = 32 * 1024;
// What a flow's copy buffer starts at before data streams through it: most
// flows sit idle most of their life, and a first read that fills this grows
// the buffer at once.
inline constexpr size_t kInitialCopyBuffer = 512;

// What the relay needs of the app's side beyond a stream.
struct DeviceStream {
  std::shared_ptr<StreamConn> conn;
  // Registers fn to be called with the reset error when the app resets the
  // connection; returns the function that unregisters it. Empty when the
  // connection cannot tell.
  std::function<std::function<bool()>(std::function<void(Error)>)> onReset;
  // Resets the app's connection.
  std::function<void()> abort;
};

DeviceStream deviceStream(std::shared_ptr<stack::TCPConn> conn);

struct RelayResult {
  uint64_t up = 0;    // bytes from D to P
  uint64_t down = 0;  // bytes from P to D
  Error err;          // the download's error, else the upload's
};

// Copy buffer sizes for the upload and the download (see the constants).
Task<RelayResult> relayTCP(DeviceStream d, std::shared_ptr<StreamConn> proxy, int uploadBuffer, int downloadBuffer);

// The stack's TCP handler: dials "ip:port" of the destination through
// dialer under the group's context with kRelayDialTimeout (transports apply
// their own, shorter ones first) and starts the relay as a member of tasks,
// the tunnel's group. A dial error resets the app's connection.
// copyBuffers, when set, gives the relay's copy buffer sizes for each flow.
inline constexpr Duration kRelayDialTimeout = 60s;

class TCPHandler final : public stack::TCPConnHandler {
 public:
  TCPHandler(StreamDialerPtr dialer, std::shared_ptr<TaskGroup> tasks,
             std::function<std::pair<int, int>()> copyBuffers = nullptr)
      : dialer(std::move(dialer)), tasks_(std::move(tasks)), copyBuffers_(std::move(copyBuffers)) {}
  Task<Error> handle(std::shared_ptr<stack::TCPConn> conn, HostPort target) override;

  const StreamDialerPtr dialer;

 private:
  const std::shared_ptr<TaskGroup> tasks_;
  const std::function<std::pair<int, int>()> copyBuffers_;
};

// An error of the proxy side after which the relay resets the app's
// connection instead of closing it gracefully (a broken flow whose half-sent
// reply must not look complete).
Error relayResetsFlow(Error cause);
bool resetsFlow(const Error& err);

}  // namespace lumarin::tun2socks
