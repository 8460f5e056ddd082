// Provider messages on Linux: the app's side sends one message of bytes and
// gets at most one reply, over a Unix stream socket that only root and the
// owning user may use.
//
// Framing, both directions big-endian:
//   request  = length (4 bytes, at most kMaxControlMessage) + message bytes
//   reply    = 0x00                                   no reply
//            | 0x01 + length (4 bytes, same limit) + reply bytes
// A connection carries any number of request/reply pairs, in order.
//
// The socket file is created with mode 0600 and given to the owning user;
// every peer's credentials (SO_PEERCRED) are checked as well, so a socket
// whose mode someone widened still refuses strangers.
//
// The server runs on the runtime's loop: one task accepts, one task serves
// each connection (Asio local sockets), all in the server's task group,
// which its destruction cancels and awaits. Timeouts follow the runtime's
// clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_group.h"
#include "platform/tunnel_platform.h"

namespace lumarin::platform::linuxos {

inline constexpr uint32_t kMaxControlMessage = 1 << 20;

std::string encodeRequestFrame(std::string_view message);
std::string encodeReplyFrame(const std::optional<std::string>& reply);

// Splits a byte stream into frames of one kind.
class FrameDecoder {
 public:
  enum class Kind { request, reply };
  struct Frame {
    bool present = true;  // false: a reply frame saying "no reply"
    std::string body;
    bool operator==(const Frame&) const = default;
  };
  explicit FrameDecoder(Kind kind) : kind_(kind) {}
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame; nothing while more bytes are needed; an error for
  // a frame that cannot be valid (over the limit, an unknown reply flag),
  // after which the stream is unusable.
  Result<std::optional<Frame>> next();
  size_t buffered() const { return buf_.size(); }

 private:
  Kind kind_;
  std::string buf_;
  bool broken_ = false;
};

// Whether a peer with this uid may talk to a tunnel owned by ownerUid.
bool peerAllowed(uid_t peerUid, uid_t ownerUid);

class ControlServer {
 public:
  struct Options {
    std::string path;
    uid_t ownerUid = 0;                             // besides root
    std::chrono::milliseconds idleTimeout{30000};   // a connection that sends nothing is closed
    std::chrono::milliseconds replyTimeout{60000};  // a handler that never replies gets "no reply"
    int maxConnections = 8;
  };
  // Listens on path (a stale socket of a process that is gone is replaced;
  // anything else there, or a live listener, is an error) and calls handler
  // for each message, on the loop (it must not block: the provider hands
  // messages to its own queue). Not on the loop thread.
  static Result<std::unique_ptr<ControlServer>> start(Options o, AppMessageHandler handler);
  // Stops: cancels and awaits every connection and the acceptor, then
  // removes the socket file. Not on the loop thread.
  ~ControlServer();

  uint64_t refusedPeers() const;
  const std::string& path() const;

  struct State;

 private:
  ControlServer() = default;

  std::shared_ptr<State> st_;
  TaskGroup tasks_{"control socket"};
};

// The app's side: sends one message and waits for the reply (nothing when
// the provider has none) for at most timeout.
Result<std::optional<std::string>> sendAppMessage(const std::string& socketPath, std::string_view message,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace lumarin::platform::linuxos
