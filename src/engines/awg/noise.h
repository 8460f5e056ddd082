// The Noise_IKpsk2 handshake of WireGuard without I/O.
//
// The initiator writes an initiation, the responder reads it, learns the
// initiator's static key and answers with a response; the initiator reads
// the response. Both sides then derive the same pair of transport keys
// (KDF2 of the final chaining key with empty input): the initiator sends with
// the first and receives with the second, the responder the other way round.
//
// These functions fill and check the cryptographic fields only: the type
// word, the indices and the MACs are the caller's (Peer and CookieJar).
// Each peer keeps one HandshakeState; a failed check leaves it unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "engines/awg/crypto.h"
#include "engines/awg/messages.h"

namespace lumarin::awg {

using Timestamp = std::array<uint8_t, kTimestampSize>;

// TAI64N of a wall time, with the nanoseconds rounded down to a coarse step
// so that the timestamp does not expose the clock's fine resolution.
Timestamp tai64n(WallTime t);

// The local static identity and the keys derived from it.
struct Identity {
  Key privateKey{};
  Key publicKey{};
  Hash mac1Key{};   // HASH("mac1----" || publicKey): peers MAC what they send us with it
  Key cookieKey{};  // HASH("cookie--" || publicKey): our cookie replies are sealed with it
  bool present = false;

  static Identity fromPrivate(const Key& priv);
  void clear();
};

// What a peer knows of the other side.
struct RemoteKeys {
  Key publicKey{};
  Key presharedKey{};
  Hash mac1Key{};      // HASH("mac1----" || publicKey)
  Key cookieKey{};     // HASH("cookie--" || publicKey): the peer's cookie replies open with it
  Key staticShared{};  // DH(our private, their public); zero when that is a low-order point
  bool staticSharedOk = false;

  static RemoteKeys make(const Identity& local, const Key& remotePublic, const Key& psk);
};

struct TransportKeys {
  Key send{};
  Key recv{};
};

class HandshakeState {
 public:
  enum class Stage { Zeroed, InitiationCreated, InitiationConsumed };

  HandshakeState() = default;
  ~HandshakeState() { clear(); }
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  Stage stage() const { return stage_; }
  void clear();

  // Initiator: fills the ephemeral, static and timestamp fields of msg.
  // False when the keys cannot make a handshake (low-order static point).
  bool createInitiation(const Identity& local, const RemoteKeys& remote, WallTime now,
                        std::span<uint8_t, init::kSize> msg);
  // Initiator: checks a response to our initiation and derives the keys.
  std::optional<TransportKeys> consumeResponse(const Identity& local, const RemoteKeys& remote,
                                               std::span<const uint8_t, resp::kSize> msg);

  // Responder: the first half of reading an initiation, before the peer is
  // known. On success the result names the initiator's static key.
  struct Consumed {
    Key remoteStatic{};
    Timestamp timestamp{};
    Key remoteEphemeral{};
    Hash hash{};
    Hash chainingKey{};
  };
  static std::optional<Consumed> readInitiation(const Identity& local, std::span<const uint8_t, init::kSize> msg);
  // Responder, once the peer is found and the timestamp accepted: adopts
  // the consumed state.
  void adopt(const Consumed& c);
  // Responder: fills the ephemeral and empty fields of a response and
  // derives the keys.
  std::optional<TransportKeys> createResponse(const RemoteKeys& remote, std::span<uint8_t, resp::kSize> msg);

 private:
  Stage stage_ = Stage::Zeroed;
  Hash hash_{};
  Hash chainingKey_{};
  Key localEphemeral_{};
  Key remoteEphemeral_{};
};

}  // namespace lumarin::awg
