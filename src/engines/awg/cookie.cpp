#include "engines/awg/cookie.h"

#include <cstring>

namespace lumarin::awg {

void CookieJar::addMacs(std::span<uint8_t> msg, size_t macOffset, const Hash& peerMac1Key, TimePoint now) {
  Mac m1 = mac(peerMac1Key, {msg.first(macOffset)});
  std::memcpy(&msg[macOffset], m1.data(), kMacSize);
  lastMac1_ = m1;
  haveLastMac1_ = true;
  if (hasFreshCookie(now)) {
    Mac m2 = mac(cookie_, {msg.first(macOffset + kMacSize)});
    std::memcpy(&msg[macOffset + kMacSize], m2.data(), kMacSize);
  } else {
    std::memset(&msg[macOffset + kMacSize], 0, kMacSize);
  }
}

bool CookieJar::consumeReply(std::span<const uint8_t> reply, const Key& peerCookieKey, TimePoint now) {
  if (reply.size() != cookie::kSize || !haveLastMac1_) return false;
  Mac c{};
  std::span<const uint8_t, kXNonceSize> nonce(&reply[cookie::kNonce], kXNonceSize);
  if (!xaeadOpen(peerCookieKey, nonce, reply.subspan(cookie::kCookie, kMacSize + kTagSize), lastMac1_, c)) return false;
  cookie_ = c;
  cookieAt_ = now;
  haveCookie_ = true;
  return true;
}

bool CookieJar::hasFreshCookie(TimePoint now) const { return haveCookie_ && now - cookieAt_ < kCookieRefreshTime; }

void CookieJar::clear() {
  wipe(cookie_);
  *this = CookieJar{};
}

void CookieChecker::setIdentity(const Hash& mac1Key, const Key& cookieKey) {
  mac1Key_ = mac1Key;
  cookieKey_ = cookieKey;
}

bool CookieChecker::checkMac1(std::span<const uint8_t> msg, size_t macOffset) const {
  if (msg.size() < macOffset + 2 * kMacSize) return false;
  Mac m1 = mac(mac1Key_, {msg.first(macOffset)});
  return equalCT(m1, msg.subspan(macOffset, kMacSize));
}

Mac CookieChecker::cookieFor(std::span<const uint8_t> source, TimePoint now) {
  if (!haveSecret_ || now - secretAt_ >= kCookieRefreshTime) {
    randomBytes(secret_);
    secretAt_ = now;
    haveSecret_ = true;
  }
  return mac(secret_, {source});
}

bool CookieChecker::checkMac2(std::span<const uint8_t> msg, size_t macOffset, std::span<const uint8_t> source,
                              TimePoint now) {
  if (msg.size() < macOffset + 2 * kMacSize) return false;
  Mac c = cookieFor(source, now);
  Mac m2 = mac(c, {msg.first(macOffset + kMacSize)});
  return equalCT(m2, msg.subspan(macOffset + kMacSize, kMacSize));
}

void CookieChecker::makeReply(std::span<const uint8_t> msg, size_t macOffset, uint32_t receiverIndex,
                              std::span<const uint8_t> source, TimePoint now, std::span<uint8_t, cookie::kSize> out) {
  Mac c = cookieFor(source, now);
  storeLE32(&out[cookie::kReceiver], receiverIndex);
  randomBytes(out.subspan(cookie::kNonce, kXNonceSize));
  std::span<const uint8_t, kXNonceSize> nonce(&out[cookie::kNonce], kXNonceSize);
  xaeadSeal(cookieKey_, nonce, c, msg.subspan(macOffset, kMacSize), out.subspan(cookie::kCookie, kMacSize + kTagSize));
}

}  // namespace lumarin::awg
