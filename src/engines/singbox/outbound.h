// An outbound of the engine: a named way out (direct, blocked, a proxy
// protocol, a group of other outbounds) that opens TCP connections and UDP
// sockets to destinations given socks-style (a host name or IP literal and
// a port).
//
// Connections come back as EngineConn (engine_conn.h): a proxy protocol
// that holds its request header until the application writes says so, a
// zero-length write sends that header alone, and the system TCP connection
// underneath can be reached for half-close and send-queue reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "engines/singbox/engine_conn.h"

namespace lumarin::singbox {

class Outbound {
 public:
  Outbound(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  virtual ~Outbound() = default;
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  const std::string& type() const { return type_; }
  const std::string& tag() const { return tag_; }
  // "tcp", "udp", or both, in that order.
  virtual std::vector<std::string> networks() const = 0;
  bool supports(std::string_view network) const;

  // A TCP connection to destination through this outbound. ctx bounds the
  // dial (not the connection) and carries dial marks and a log id.
  virtual Task<Result<EngineConnPtr>> dial(Context ctx, HostPort destination) = 0;
  // A UDP socket through this outbound; destination is the first peer the
  // caller means to reach (some protocols need it up front), but the socket
  // may write to any.
  virtual Task<Result<PacketConnPtr>> listenPacket(Context ctx, HostPort destination) = 0;

  // The tags this outbound dials through (its detour, a group's members).
  virtual std::vector<std::string> dependencies() const { return {}; }

 private:
  std::string type_, tag_;
};

using OutboundPtr = std::shared_ptr<Outbound>;

// "outbound/vless[proxy]": how log lines and errors name an outbound.
std::string outboundName(const Outbound& o);
std::string outboundName(std::string_view type, std::string_view tag);

// The error of a protocol or feature this build parses but does not speak:
// "protocol %s is not supported by this build"; is(e, unsupportedError()).
Error notSupported(std::string_view what);

}  // namespace lumarin::singbox
