// The SOCKS5 client handshake (RFC 1928, username/password of RFC 1929) and
// UDP relay headers, without I/O.
//
// ClientHandshake is fed the server's bytes in any pieces and says what to
// send next: the greeting first, then the credentials when the server picks
// username/password, then the request; it ends with the address the server
// bound (the relay address for UDP ASSOCIATE) or a failure:
//   - every offered method refused, or the credentials rejected: an error
//     whose kind is AuthRefused;
//   - a failure reply: Go's words ("unknown error host unreachable"), with
//     the matching system error where one exists (refused, unreachable);
//   - anything malformed: "socks: ..." protocol errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace lumarin::proto::socks5 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;

class ClientHandshake {
 public:
  // Fails (at start()) on credentials longer than 255 bytes or a target
  // that cannot be written as a SOCKS address.
  ClientHandshake(std::string username, std::string password, uint8_t cmd, HostPort target);

  struct Step {
    enum Kind { NeedMore, Send, Done, Failed } kind = NeedMore;
    std::vector<uint8_t> send;  // Send: bytes for the server
    HostPort bound;             // Done
    Error err;                  // Failed
  };

  // The greeting (or Failed).
  Step start();
  // Takes the server's bytes; returns how many it used in `used`. Bytes past
  // the reply (Done) are not taken.
  Step input(std::span<const uint8_t> in, size_t& used);

 private:
  enum class State { Start, Method, Auth, Reply, Done, Failed };
  Step failWith(Error e);
  Step request();

  std::string user_, pass_;
  uint8_t cmd_;
  HostPort target_;
  State state_ = State::Start;
  std::vector<uint8_t> buf_;
};

// Appends the UDP relay header for dst (RSV, FRAG 0, address).
Error appendUdpHeader(const HostPort& dst, std::vector<uint8_t>& out);

struct UdpPacket {
  HostPort from;
  std::span<const uint8_t> payload;
};
// Reads a relayed datagram; fragments (FRAG != 0) are refused.
Result<UdpPacket> decodeUdpPacket(std::span<const uint8_t> datagram);

}  // namespace lumarin::proto::socks5
