// Trojan framing without I/O.
//
// A connection opens with the request: the hex SHA-224 of the password
// (56 bytes), CRLF, the command (1 CONNECT, 3 UDP ASSOCIATE), the target as
// a SOCKS address, CRLF. The server answers nothing. Under UDP ASSOCIATE
// both directions carry packets framed as
//   [SOCKS address][length, 2 bytes big-endian][CRLF][payload]
// PacketDecoder reads them from received bytes in any pieces; a bad address
// type, an empty host name or a missing CRLF fails it for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace lumarin::proto::trojan {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;
inline constexpr size_t kKeySize = 56;
inline constexpr size_t kMaxPayload = 0xFFFF;

// hex(SHA-224(password)), lowercase.
std::string passwordKey(std::string_view password);

// Appends the request to out.
Error appendRequest(std::string_view key, uint8_t cmd, const HostPort& target, std::vector<uint8_t>& out);

// Appends one UDP packet to out.
Error appendPacket(const HostPort& dst, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

class PacketDecoder {
 public:
  struct Packet {
    HostPort from;
    std::span<const uint8_t> payload;  // valid until the next call
  };
  enum class State { NeedMore, Packet, Failed };

  // Adds received bytes.
  void feed(std::span<const uint8_t> bytes);
  // The next whole packet, if one is buffered.
  State next(Packet& out);
  const Error& error() const { return err_; }
  // Bytes held (a partial packet at most).
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  Error err_;
};

}  // namespace lumarin::proto::trojan
