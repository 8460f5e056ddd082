// The Shadowsocks stream dialer: TCP connections to a target through a
// Shadowsocks server reached over a stream endpoint.
//
// Dialing "host:port" connects the endpoint and returns a connection whose
// first write carries the salt, the request header (the target address) and
// the application's first bytes in one write, so that they usually share one
// segment. If the application writes nothing within the client-data wait
// (10 ms), the header goes out alone so that server-first protocols work.
// A stream from the server that fails to decode closes the connection.
#pragma once

#include "base/clock.h"
#include "base/net.h"
#include "engines/proto/shadowsocks/cipher.h"
#include "engines/proto/shadowsocks/salt.h"

namespace lumarin::ss {

struct StreamDialerOptions {
  // Null: fully random salts.
  SaltGeneratorPtr salts;
  // How long a new connection waits for the application's first write
  // before sending the request header alone.
  Duration clientDataWait = std::chrono::milliseconds(10);
  // The header waits for the first write (or a zero-length write) however
  // long; clientDataWait is not used. For callers that decide themselves
  // when a silent connection must speak.
  bool holdHeaderForWrite = false;
};

// ConnType tunneled; FirstHop is the endpoint's.
StreamDialerPtr newShadowsocksStreamDialer(StreamEndpointPtr serverEndpoint, Key key, SaltGeneratorPtr salts = nullptr);
StreamDialerPtr newShadowsocksStreamDialer(StreamEndpointPtr serverEndpoint, Key key, StreamDialerOptions opts);

}  // namespace lumarin::ss
