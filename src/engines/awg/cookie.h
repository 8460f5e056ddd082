// MAC1, MAC2 and cookie replies: WireGuard's defence against handshake
// floods.
//
// Every handshake message carries mac1 = MAC(HASH("mac1----" || receiver's
// public key), message up to mac1), so a receiver drops anything from a
// sender that does not know its public key without a DH. A receiver under
// load also asks for mac2 = MAC(cookie, message up to mac2), where the cookie
// is MAC(a secret that changes every two minutes, the sender's address); a
// sender without a fresh cookie gets a cookie reply instead of an answer and
// retries with it.
//
// CookieJar is the sending side (one per peer); CookieChecker the receiving
// side (one per device). Both take the caller's time.
#pragma once

#include <span>

#include "base/clock.h"
#include "engines/awg/crypto.h"
#include "engines/awg/messages.h"

namespace lumarin::awg {

// How long a cookie (and the secret behind it) stays valid.
inline constexpr Duration kCookieRefreshTime = std::chrono::seconds(120);

class CookieJar {
 public:
  // Writes mac1 and mac2 at macOffset and macOffset + 16 of msg (whose first
  // macOffset bytes are final). mac2 stays zero without a fresh cookie.
  void addMacs(std::span<uint8_t> msg, size_t macOffset, const Hash& peerMac1Key, TimePoint now);

  // Opens a cookie reply (64 bytes) with the peer's cookie key; false when
  // it does not answer the last message we MACed or does not verify.
  bool consumeReply(std::span<const uint8_t> reply, const Key& peerCookieKey, TimePoint now);

  bool hasFreshCookie(TimePoint now) const;
  void clear();

 private:
  Mac lastMac1_{};
  bool haveLastMac1_ = false;
  Mac cookie_{};
  TimePoint cookieAt_{};
  bool haveCookie_ = false;
};

class CookieChecker {
 public:
  void setIdentity(const Hash& mac1Key, const Key& cookieKey);

  // mac1 of a message addressed to us.
  bool checkMac1(std::span<const uint8_t> msg, size_t macOffset) const;
  // mac2 against the cookie for this source address (its IP bytes and port).
  bool checkMac2(std::span<const uint8_t> msg, size_t macOffset, std::span<const uint8_t> source, TimePoint now);

  // A cookie reply (64 bytes, the type word left to the caller) to the
  // message msg whose sender index is receiverIndex.
  void makeReply(std::span<const uint8_t> msg, size_t macOffset, uint32_t receiverIndex,
                 std::span<const uint8_t> source, TimePoint now, std::span<uint8_t, cookie::kSize> out);

 private:
  Mac cookieFor(std::span<const uint8_t> source, TimePoint now);

  Hash mac1Key_{};
  Key cookieKey_{};
  Key secret_{};
  TimePoint secretAt_{};
  bool haveSecret_ = false;
};

}  // namespace lumarin::awg
