// The AmneziaWG disguise of WireGuard's datagrams, and the later knobs of
// this device that both ends must share:
//
//   [padding s(k)][message of kind k, type word = a value of h(k)][trailer]
//
// - h1..h4: the type word of initiation, response, cookie reply and
//   transport messages: one value or a range "lo-hi", a fresh pick per
//   message. The four ranges never overlap, so a receiver tells the kinds
//   apart by the word (and, for handshake messages, by the exact size).
// - s1..s4: that many random bytes in front of each message of that kind.
// - jc, jmin..jmax: before every initiation, jc datagrams of random bytes,
//   each of a random size in [jmin, jmax]; i1..i5 (signature packets) go out
//   ahead of them.
// - header_protection_key: the first 16 bytes of every message are XORed
//   with ChaCha20(key, the first 12 padding bytes), hiding type words,
//   indices and counters; needs s1..s4 >= 12.
// - content_padding_addition: transport packets carry that many extra
//   zero bytes (a value or a range, in steps of 16) inside the encryption,
//   never past the MTU; the inner IP header tells the real length.
// - random_trailers: every datagram ends with 0..31 random bytes followed
//   by one byte whose low five bits give their number.
// - disable_cookies: no cookie replies are sent or accepted.
// Messages are MACed before the disguise is applied and checked after it is
// removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "engines/awg/crypto.h"
#include "engines/awg/messages.h"
#include "engines/awg/signature.h"

namespace lumarin::awg {

// A value or an inclusive range of unsigned values, written "n" or "lo-hi".
struct ValueRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  static Result<ValueRange> parse(std::string_view text);
  bool contains(uint32_t v) const { return v >= lo && v <= hi; }
  bool overlaps(const ValueRange& o) const { return lo <= o.hi && o.lo <= hi; }
  uint32_t pick() const;
  std::string str() const;
  bool operator==(const ValueRange&) const = default;
};

// The largest datagram the device builds or accepts.
inline constexpr size_t kMaxDatagram = 65535;
inline constexpr uint32_t kMaxJunkCount = 128;
inline constexpr size_t kMaxTrailer = 31;
inline constexpr size_t kHeaderProtectionBytes = 16;
inline constexpr size_t kHeaderProtectionNonce = 12;

struct Obfuscation {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  std::array<uint32_t, kMessageKinds> padding{};  // s1..s4
  std::array<ValueRange, kMessageKinds> header{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<SignaturePacket, 5> signatures{};  // i1..i5
  std::optional<Key> headerProtectionKey;
  ValueRange contentPadding{};
  bool randomTrailers = false;
  bool disableCookies = false;

  // The rules the values must meet together, with the link MTU.
  Error check(int mtu) const;

  // Whether anything differs from plain WireGuard on the wire.
  bool active() const;

  // Room the disguise adds around a message of kind k, at most.
  size_t overhead(MessageKind k) const { return padding[int(k)] + (randomTrailers ? kMaxTrailer + 1 : 0); }

  // Disguises the message of kind k that sits at buf[padding(k)...
  // padding(k) + len): picks its type word (written at the message's start),
  // fills the padding, protects the header, appends the trailer. buf must
  // hold len + overhead(k) bytes. Returns the datagram's size.
  size_t seal(MessageKind k, std::span<uint8_t> buf, size_t len) const;

  // Only the type word of a message about to be MACed.
  uint32_t pickType(MessageKind k) const { return header[int(k)].pick(); }

  struct Opened {
    MessageKind kind;
    std::span<uint8_t> message;  // within the datagram, header unprotected
  };
  // Recognises a datagram and strips the disguise in place; nothing for
  // anything that is not one of our messages.
  std::optional<Opened> open(std::span<uint8_t> datagram) const;
};

}  // namespace lumarin::awg
