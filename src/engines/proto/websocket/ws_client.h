// WebSocket client connections over any stream (RFC 6455), in two kinds:
// a byte stream carried in binary messages, and packets, one per message.
//
// The opening handshake is an HTTP/1.1 upgrade written and read with Beast's
// HTTP codec; the framing is ours, because the stream kind needs what a
// message-oriented WebSocket library does not offer: a half-close (our close
// frame, while the peer's data keeps arriving until its own close frame) and
// reads straight into the caller's buffer.
//
// URLs: ws and http connect in plain text, wss and https through TLS to the
// URL's host name.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/task_group.h"

namespace lumarin::ws {

using OpenStream = std::function<Task<Result<StreamConnPtr>>(Context)>;

struct ClientOptions {
  std::string url;
  // Opens the stream the WebSocket runs over (TLS for wss is added on top).
  OpenStream openStream;
  // Extra handshake headers; a name or value holding CR or LF is refused.
  std::vector<std::pair<std::string, std::string>> headers;
  // Where the stream kind's graceful close runs (the transport's group, so
  // that it ends with the transport); without one, close() is abrupt.
  std::shared_ptr<TaskGroup> tasks;
};

// The stream kind, wrapped so that close() is safe while a read or write is
// pending (see ws_client.cpp).
Task<Result<StreamConnPtr>> dialStream(Context ctx, ClientOptions opts);
// The packet kind: each write is one binary message, each read one message.
Task<Result<ConnPtr>> dialPacket(Context ctx, ClientOptions opts);

// The largest message the packet kind accepts.
inline constexpr size_t kMaxPacketMessage = 1 << 20;

}  // namespace lumarin::ws
