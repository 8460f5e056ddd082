// Signature packets (i1 to i5): datagrams the initiator sends ahead of its
// junk and its handshake initiation so that the flow starts like another
// protocol. A packet is written in a small tag language; text outside tags
// is ignored:
//
//   <b 0xHEX>   these bytes ("0x" optional, an even number of hex digits)
//   <c>         a 32-bit big-endian packet counter
//   <t>         the 32-bit big-endian Unix time in seconds
//   <r N>       N random bytes
//   <rc N>      N random ASCII letters
//   <rd N>      N random decimal digits
//   <dz N>      N zero bytes
//
// parse() refuses unknown tags, missing or malformed arguments and a packet
// longer than one datagram can hold, so a packet that parsed always fits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace lumarin::awg {

class SignaturePacket {
 public:
  static constexpr size_t kMaxSize = 65535;

  static Result<SignaturePacket> parse(std::string_view text);

  bool empty() const { return ops_.empty(); }
  size_t size() const { return size_; }
  const std::string& text() const { return text_; }

  // Appends the packet's bytes to out.
  void generate(std::vector<uint8_t>& out, uint32_t counter, WallTime now) const;

 private:
  enum class Op { Bytes, Counter, Time, Random, RandomChars, RandomDigits, Zeros };
  struct Item {
    Op op;
    size_t n = 0;                // length for the sized kinds
    std::vector<uint8_t> bytes;  // for Bytes
  };
  std::vector<Item> ops_;
  size_t size_ = 0;
  std::string text_;
};

}  // namespace lumarin::awg
