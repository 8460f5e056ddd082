// A stream connection that postpones its real dial until it sees how the
// application starts: a BitTorrent peer handshake (0x13 "BitTorrent
// protocol") goes out through the direct dial, anything else through the
// proxy. An application that reads first (expects the server to speak) is
// dialled through the proxy after at most 500 ms, with the client-silent
// mark so the proxy sends its request header at once.
//
// Deadlines and half-closes set before the dial are remembered and applied
// to the real connection once it exists.
#pragma once

#include <functional>
#include <string>

#include "base/net.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin::config {

inline constexpr Duration kBtSniffReadWait = std::chrono::milliseconds(500);

// The 20-byte BitTorrent peer handshake prefix.
bool startsWithBitTorrentHandshake(std::span<const uint8_t> data);

StreamConnPtr newBtSniffConn(Context ctx, std::string address, StreamDialFn proxyDial,
                             std::function<StreamDialFn()> directSource);

}  // namespace lumarin::config
