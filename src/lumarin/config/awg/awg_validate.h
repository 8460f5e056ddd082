// The checks an AmneziaWG configuration passes before a device is built, and
// the small conversions they share with the device transport: key text to
// the device's hex form, a local address, a passthrough value's device text.
//
// The device is configured with a line-based text document (UAPI), so every
// text that becomes a device line is refused when it holds a line break: it
// would otherwise be applied as extra keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "configyaml/config_node.h"

namespace lumarin::config {

// The 64-character lower-case hex form of a 32-byte key written as 64 hex
// digits (any case) or as padded standard base64; surrounding white space is
// ignored. Otherwise "not a 32-byte key in base64 or hex".
Result<std::string> awgKeyHex(std::string_view key);

// The address of a trimmed CIDR prefix ("10.8.0.2/32") or IP literal;
// otherwise "not an IP or CIDR".
Result<boost::asio::ip::address> awgParseLocalAddr(std::string_view text);

// An IP literal in the strict form (IPv4 dotted quad without leading zeros,
// IPv6 with an optional zone); nullopt for anything else, names included.
std::optional<boost::asio::ip::address> awgParseIP(std::string_view text);

// Fails when value holds a carriage return or a line feed:
// "awg <name> contains a line break (...)".
Error awgLineSafe(std::string_view name, std::string_view value);

// A passthrough map: every key must be a UAPI key (no '=', white space or
// line breaks, nothing to trim) and every value's device text line-safe.
// prefix is "" for the interface and "peer 0 " for a peer. Keys in order.
Error awgCheckUAPI(std::string_view prefix, const std::map<std::string, configyaml::ConfigNode>& uapi);

// A passthrough value as the device reads it: an integer in decimal, a
// boolean as true/false, another number in its shortest decimal form without
// exponent, text trimmed, anything else in its printed form, trimmed; an
// absent value gives empty text.
std::string awgUAPIValue(const configyaml::ConfigNode& v);

// A signature packet in the tag language ("<b 0x...>", "<t>", "<r 16>",
// "<rc 8>", "<rd 8>", "<dz 4>"; other text ignored): fails when a length is
// negative or the packet would be more than one UDP datagram (65535 bytes).
Error awgCheckSignaturePacket(std::string_view name, std::string_view text);

// The number of bytes the tags of a signature packet describe, saturated at
// one past the datagram limit, for callers that only size it.
size_t awgSignaturePacketSize(std::string_view text);

}  // namespace lumarin::config
