// Connection interfaces shared by every transport.
//
// `Conn` is a connection to one peer (Go's net.Conn): a byte stream for TCP,
// one datagram per read and write for a connected packet socket.
// `StreamConn` adds closing each direction. `PacketConn` is an unconnected
// packet socket (Go's net.PacketConn). All operations of one connection run on
// the loop; close() may be called while a read or write is pending and makes
// it finish with closedConnError().
//
// Dialers, endpoints and listeners are records of a ConnectionProviderInfo and
// an operation, shared by pointer: their identity matters to callers that keep
// per-listener state. The operation must not be a coroutine lambda with
// captures (the lambda may die before its coroutine ends): make it a plain
// lambda that calls a coroutine function with copies of what it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace lumarin {

template <class T>
using Task = boost::asio::awaitable<T>;

// A host (name or IP literal) and a port.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  // "host:port", IPv6 literals in brackets (Go's net.JoinHostPort).
  std::string str() const;
  bool operator==(const HostPort&) const = default;
};

// Go's net.JoinHostPort.
std::string joinHostPort(std::string_view host, std::string_view port);
// Go's net.SplitHostPort, with its error texts ("address x: missing port in address").
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// host:port with a decimal port 0..65535 ("invalid port" otherwise).
Result<HostPort> parseHostPort(std::string_view hostport);

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte (one datagram for packet connections);
  // eofError() at the end of a stream.
  virtual Task<Result<size_t>> read(std::span<uint8_t> buf) = 0;
  // Writes all of buf (one datagram for packet connections) or fails.
  virtual Task<Result<size_t>> write(std::span<const uint8_t> buf) = 0;
  // Closes at once; pending operations end with closedConnError().
  // A second close returns nil.
  virtual Error close() = 0;
  // An absent time clears the deadline. Operations that pass it fail with
  // an error that wraps timeoutError().
  virtual void setReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void setWriteDeadline(std::optional<TimePoint> t) = 0;
  void setDeadline(std::optional<TimePoint> t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  virtual HostPort localAddr() const = 0;
  virtual HostPort remoteAddr() const = 0;
};

class StreamConn : public Conn {
 public:
  // Half-closes the writing direction (the peer reads EOF).
  virtual Task<Error> closeWrite() = 0;
  // Stops reading; pending and later reads end.
  virtual Error closeRead() = 0;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) = 0;
  virtual Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) = 0;
  virtual Error close() = 0;
  virtual void setReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void setWriteDeadline(std::optional<TimePoint> t) = 0;
  void setDeadline(std::optional<TimePoint> t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  virtual HostPort localAddr() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;
using StreamConnPtr = std::unique_ptr<StreamConn>;
using PacketConnPtr = std::unique_ptr<PacketConn>;

enum class ConnType : int { Direct = 0, Tunneled = 1 };

struct ConnectionProviderInfo {
  ConnType connType = ConnType::Direct;
  // host:port of the first server the traffic meets; empty when none or several.
  std::string firstHop;
};

template <class C>
struct Dialer {
  ConnectionProviderInfo info;
  std::function<Task<Result<std::unique_ptr<C>>>(Context, std::string address)> dial;
};

template <class C>
struct Endpoint {
  ConnectionProviderInfo info;
  std::function<Task<Result<std::unique_ptr<C>>>(Context)> connect;
};

struct PacketListener {
  ConnectionProviderInfo info;
  std::function<Task<Result<PacketConnPtr>>(Context)> listenPacket;
  // For questions asked through wrappers (is UDP known not to work through
  // the client? which core is behind it?): the listener this one wraps, what
  // this one knows of UDP failing through it (an empty answer: nothing), and
  // the core object behind a core's own listener. All empty for a plain one.
  std::shared_ptr<const PacketListener> inner;
  std::function<std::string()> knownUDPFailure;
  std::shared_ptr<void> owner;
};

using StreamDialer = Dialer<StreamConn>;
using PacketDialer = Dialer<Conn>;
using StreamEndpoint = Endpoint<StreamConn>;
using PacketEndpoint = Endpoint<Conn>;

using StreamDialerPtr = std::shared_ptr<const StreamDialer>;
using PacketDialerPtr = std::shared_ptr<const PacketDialer>;
using StreamEndpointPtr = std::shared_ptr<const StreamEndpoint>;
using PacketEndpointPtr = std::shared_ptr<const PacketEndpoint>;
using PacketListenerPtr = std::shared_ptr<const PacketListener>;

struct TransportPair {
  StreamDialerPtr streamDialer;
  PacketListenerPtr packetListener;

  Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address) const {
    return streamDialer->dial(std::move(ctx), std::move(address));
  }
  Task<Result<PacketConnPtr>> listenPacket(Context ctx) const { return packetListener->listenPacket(std::move(ctx)); }
};
using TransportPairPtr = std::shared_ptr<const TransportPair>;

}  // namespace lumarin
