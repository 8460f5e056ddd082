// VMess request and response headers with AEAD sealing (alterId 0), without
// I/O.
//
// The request's command part (plaintext):
//   [version 1][body IV, 16][body key, 16][response auth V][options]
//   [padding length P << 4 | security][0][command][target, except Mux.Cool]
//   [P random bytes][FNV-1a 32 of all before, BE]
// goes out sealed as
//   [auth id, 16][AES-128-GCM of its length, 2+16][connection nonce, 8]
//   [AES-128-GCM of the command part, +16]
// with keys and nonces from kdf(command key, label, auth id, nonce) and the
// auth id as additional data.
//
// The response opens the server's stream with, under keys derived from the
// response body key and IV (SHA-256 of the request's, first 16 bytes):
//   [AES-128-GCM of its length, 2+16][AES-128-GCM of [V][options][command]
//   [command length][command], +16]
// V must echo the request's; a command (dynamic port) is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engines/proto/common/target_address.h"
#include "engines/proto/vmess/crypto.h"

namespace lumarin::proto::vmess {

// Body security as the header names it. Zero travels as None without the
// chunk stream option.
enum class Security : uint8_t { Aes128Gcm = 3, Chacha20Poly1305 = 4, None = 5, Zero = 6 };
enum class Command : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;

// "aes-128-gcm", "chacha20-poly1305", "none", "zero", and "auto" or empty:
// AES-128-GCM where the processor has AES instructions, ChaCha20-Poly1305
// elsewhere.
Result<Security> parseSecurity(std::string_view name);
std::string_view securityName(Security s);

// What the body of each direction looks like for a security: the options
// the client asks for, as the peers negotiate them.
struct BodyFormat {
  Security security = Security::Aes128Gcm;  // never Zero here: see wireSecurity
  uint8_t options = 0;
  bool chunked() const { return options & kOptChunkStream; }
  bool masked() const { return options & kOptChunkMasking; }
  bool padded() const { return options & kOptGlobalPadding; }
  bool authenticated() const { return security == Security::Aes128Gcm || security == Security::Chacha20Poly1305; }
};
BodyFormat bodyFormatFor(Security s);

struct RequestHeader {
  Key16 bodyIv{}, bodyKey{};
  uint8_t responseAuth = 0;
  BodyFormat format;
  Command command = Command::Tcp;
  TargetAddress target;    // not sent for Mux.Cool
  uint8_t paddingLen = 0;  // 0-15
  std::array<uint8_t, 15> padding{};
};

// The command part in plaintext, FNV-1a included.
std::vector<uint8_t> encodeRequestHeader(const RequestHeader& h);

// Seals the command part; `random` gives the auth id's 4 random bytes, then
// the 8-byte connection nonce.
std::vector<uint8_t> sealRequestHeader(const Key16& cmdKey, std::span<const uint8_t> plain, int64_t unixTime,
                                       std::span<const uint8_t, 12> random);

// A server's side, for tests and fuzzing: opens a sealed request at the front
// of `in` (all of it there) and parses its command part.
struct OpenedRequest {
  RequestHeader header;
  int64_t time = 0;
  size_t size = 0;  // sealed bytes consumed
};
Result<OpenedRequest> openRequestHeader(const Key16& cmdKey, std::span<const uint8_t> in);

// The response body key and IV.
Key16 responseKeyOf(const Key16& requestKey);
Key16 responseIvOf(const Key16& requestIv);

// A server's side: the sealed response header with no command.
std::vector<uint8_t> sealResponseHeader(const Key16& respKey, const Key16& respIv, uint8_t responseAuth);

inline constexpr size_t kMaxResponseHeaderPlain = 4 + 255;

// Reads the sealed response header off the front of the server's stream.
class ResponseHeaderDecoder {
 public:
  ResponseHeaderDecoder(const Key16& respKey, const Key16& respIv, uint8_t responseAuth);

  // Takes header bytes from the front of `in`; returns how many. Errors are
  // sticky.
  Result<size_t> consume(std::span<const uint8_t> in);
  bool done() const { return state_ == State::Done; }
  bool atStart() const { return state_ == State::Length && have_ == 0; }

 private:
  enum class State { Length, Payload, Done };
  Key16 respKey_, respIv_;
  uint8_t auth_;
  State state_ = State::Length;
  std::array<uint8_t, kMaxResponseHeaderPlain + kTagSize> buf_{};
  size_t have_ = 0, need_ = 2 + kTagSize;
  Error err_;
};

}  // namespace lumarin::proto::vmess
