// What the `awg` transport reads from, and decides about, its device's
// handshakes:
//  - the last handshake, as the device's UAPI "get" document reports it;
//  - the settle time a rebuilt device gets to shake hands before the
//    rebuild counts as failed (from rekeyTimeout, twice its upper bound
//    plus a second, within 11 to 30 s);
//  - where the handshake kick goes: one datagram to port 53 of an address
//    the peer routes, sent from the tunnel's own address of that family; the
//    outgoing packet makes the device start a handshake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/clock.h"
#include "lumarin/config/awg/awg_config.h"

namespace lumarin::config {

// The time of the last handshake in a "get" document: the integers after
// last_handshake_time_sec= and last_handshake_time_nsec=; nothing when both
// are 0 or absent.
std::optional<WallTime> awgLastHandshakeFromGet(std::string_view getDocument);

// rekeyTimeout read as the device reads it ("7", "5-9"); its upper bound is
// the base (5 s when absent, unreadable or 0). Above 30 s: 30 s; otherwise
// twice the base plus 1 s, within [11 s, 30 s].
Duration awgRebuildSettleFor(const AWGConfig& c);

struct AWGKickTarget {
  boost::asio::ip::address local;   // the tunnel's address the datagram leaves from
  boost::asio::ip::address target;  // sent to port 53
};
// The first peer's first allowed IP literal or non-unspecified prefix
// address; otherwise the first DNS server (dns, or 1.1.1.1). The local
// address is the first of locals in the target's family (IPv4-mapped counts
// as IPv4), else the first. Nothing without local addresses.
std::optional<AWGKickTarget> awgKickTarget(const AWGConfig& c, const std::vector<boost::asio::ip::address>& locals,
                                           const std::vector<std::string>& dns);

}  // namespace lumarin::config
