// Carrier stacks: the layers between an outbound's protocol and its server
// (TCP, optional TLS, optional WebSocket / HTTP upgrade / HTTP/2), described
// as plain typed records and assembled into one StreamEndpoint. Both proxy
// engines read their documents into these records and leave the assembly
// here, so that a layer is put together the same way whichever engine asks.
//
//   CarrierStack s{.server = {"203.0.113.7", 443}};
//   s.tls = TlsOptions{.serverName = "example.com", .alpn = {"http/1.1"}};
//   s.layer = WsOptions{.path = "/ws"};
//   auto endpoint = buildCarrierStack(s);     // TCP -> TLS -> WebSocket
//
// The TCP step is either a direct connection (with the socket hooks of
// TcpCarrierOptions) or a stream through another outbound (`tcp.via`), or a
// caller-made endpoint (`base`) such as one that resolves the server's name
// per connection.
#pragma once

#include <optional>
#include <variant>

#include "base/net.h"
#include "engines/proto/h2/h2_carrier.h"
#include "engines/proto/httpupgrade/http_upgrade_carrier.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/proto/websocket/ws_carrier.h"

namespace lumarin::proto {

// The layer above TLS (or above TCP without TLS).
using StreamLayer = std::variant<std::monostate, WsOptions, HttpUpgradeOptions, H2Options>;

struct CarrierStack {
  HostPort server;
  TcpCarrierOptions tcp;
  // When set, used in place of newTcpCarrier(server, tcp).
  StreamEndpointPtr base;
  std::optional<TlsOptions> tls;
  StreamLayer layer;
};

// Assembles the endpoint; fails with the error of the first layer that
// refuses its options (an unknown fingerprint, a bad header).
Result<StreamEndpointPtr> buildCarrierStack(const CarrierStack& stack);

}  // namespace lumarin::proto
