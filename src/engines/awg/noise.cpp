#include "engines/awg/noise.h"

#include <cstring>
#include <string_view>

namespace lumarin::awg {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// C0 = HASH(Construction), H0 = HASH(C0 || Identifier).
struct InitialState {
  Hash chainingKey;
  Hash hash;
  InitialState() {
    chainingKey = awg::hash({text(kConstruction)});
    hash = awg::hash({chainingKey, text(kIdentifier)});
  }
};
const InitialState& initial() {
  static const InitialState s;
  return s;
}

void mixHash(Hash& h, Bytes data) { h = hash({h, data}); }

void mixKey(Hash& ck, Bytes input) { kdf(ck, input, &ck); }

}  // namespace

Timestamp tai64n(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  uint64_t secs = 0x400000000000000aULL + uint64_t(ns / 1000000000);
  // A step of 2^24 ns (about 16.8 ms): coarse enough not to expose the
  // clock, fine enough that two initiations rarely share a value.
  uint32_t nanos = uint32_t(ns % 1000000000) & ~uint32_t((1u << 24) - 1);
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

Identity Identity::fromPrivate(const Key& priv) {
  Identity id;
  id.privateKey = priv;
  id.publicKey = publicKeyOf(priv);
  id.mac1Key = hash({text(kLabelMac1), id.publicKey});
  id.cookieKey = hash({text(kLabelCookie), id.publicKey});
  id.present = !isZero(priv);
  return id;
}

void Identity::clear() {
  wipe(privateKey);
  *this = Identity{};
}

RemoteKeys RemoteKeys::make(const Identity& local, const Key& remotePublic, const Key& psk) {
  RemoteKeys r;
  r.publicKey = remotePublic;
  r.presharedKey = psk;
  r.mac1Key = hash({text(kLabelMac1), remotePublic});
  r.cookieKey = hash({text(kLabelCookie), remotePublic});
  if (local.present) r.staticSharedOk = dh(r.staticShared, local.privateKey, remotePublic);
  return r;
}

void HandshakeState::clear() {
  wipe(hash_);
  wipe(chainingKey_);
  wipe(localEphemeral_);
  wipe(remoteEphemeral_);
  stage_ = Stage::Zeroed;
}

bool HandshakeState::createInitiation(const Identity& local, const RemoteKeys& remote, WallTime now,
                                      std::span<uint8_t, init::kSize> msg) {
  if (!local.present || !remote.staticSharedOk) return false;
  Hash h = initial().hash;
  Hash ck = initial().chainingKey;
  mixHash(h, remote.publicKey);

  Key eph = newPrivateKey();
  Key ephPub = publicKeyOf(eph);
  std::memcpy(&msg[init::kEphemeral], ephPub.data(), kKeySize);
  mixKey(ck, ephPub);
  mixHash(h, ephPub);

  Key shared{};
  Hash k{};
  if (!dh(shared, eph, remote.publicKey)) {
    wipe(eph);
    return false;
  }
  kdf(ck, shared, &ck, &k);
  aeadSeal(k, 0, local.publicKey, h, msg.subspan(init::kStatic, kKeySize + kTagSize));
  mixHash(h, Bytes(&msg[init::kStatic], kKeySize + kTagSize));

  kdf(ck, remote.staticShared, &ck, &k);
  Timestamp ts = tai64n(now);
  aeadSeal(k, 0, ts, h, msg.subspan(init::kTimestamp, kTimestampSize + kTagSize));
  mixHash(h, Bytes(&msg[init::kTimestamp], kTimestampSize + kTagSize));

  wipe(shared);
  wipe(k);
  clear();
  hash_ = h;
  chainingKey_ = ck;
  localEphemeral_ = eph;
  stage_ = Stage::InitiationCreated;
  return true;
}

std::optional<HandshakeState::Consumed> HandshakeState::readInitiation(const Identity& local,
                                                                       std::span<const uint8_t, init::kSize> msg) {
  if (!local.present) return std::nullopt;
  Consumed c;
  Hash h = initial().hash;
  Hash ck = initial().chainingKey;
  mixHash(h, local.publicKey);
  std::memcpy(c.remoteEphemeral.data(), &msg[init::kEphemeral], kKeySize);
  mixKey(ck, c.remoteEphemeral);
  mixHash(h, c.remoteEphemeral);

  Key shared{};
  Hash k{};
  if (!dh(shared, local.privateKey, c.remoteEphemeral)) return std::nullopt;
  kdf(ck, shared, &ck, &k);
  Bytes encStatic(&msg[init::kStatic], kKeySize + kTagSize);
  if (!aeadOpen(k, 0, encStatic, h, c.remoteStatic)) return std::nullopt;
  mixHash(h, encStatic);

  if (!dh(shared, local.privateKey, c.remoteStatic)) return std::nullopt;
  kdf(ck, shared, &ck, &k);
  Bytes encTs(&msg[init::kTimestamp], kTimestampSize + kTagSize);
  if (!aeadOpen(k, 0, encTs, h, c.timestamp)) return std::nullopt;
  mixHash(h, encTs);
  wipe(shared);
  wipe(k);
  c.hash = h;
  c.chainingKey = ck;
  return c;
}

void HandshakeState::adopt(const Consumed& c) {
  clear();
  hash_ = c.hash;
  chainingKey_ = c.chainingKey;
  remoteEphemeral_ = c.remoteEphemeral;
  stage_ = Stage::InitiationConsumed;
}

std::optional<TransportKeys> HandshakeState::createResponse(const RemoteKeys& remote,
                                                            std::span<uint8_t, resp::kSize> msg) {
  if (stage_ != Stage::InitiationConsumed) return std::nullopt;
  Hash h = hash_;
  Hash ck = chainingKey_;
  Key eph = newPrivateKey();
  Key ephPub = publicKeyOf(eph);
  std::memcpy(&msg[resp::kEphemeral], ephPub.data(), kKeySize);
  mixKey(ck, ephPub);
  mixHash(h, ephPub);

  Key shared{};
  if (!dh(shared, eph, remoteEphemeral_)) return std::nullopt;
  mixKey(ck, shared);
  if (!dh(shared, eph, remote.publicKey)) return std::nullopt;
  mixKey(ck, shared);
  Hash tau{}, k{};
  kdf(ck, remote.presharedKey, &ck, &tau, &k);
  mixHash(h, tau);
  aeadSeal(k, 0, {}, h, msg.subspan(resp::kEmpty, kTagSize));
  mixHash(h, Bytes(&msg[resp::kEmpty], kTagSize));

  TransportKeys keys;
  kdf(ck, {}, &keys.recv, &keys.send);
  wipe(eph);
  wipe(shared);
  wipe(tau);
  wipe(k);
  wipe(ck);
  clear();
  return keys;
}

std::optional<TransportKeys> HandshakeState::consumeResponse(const Identity& local, const RemoteKeys& remote,
                                                             std::span<const uint8_t, resp::kSize> msg) {
  if (stage_ != Stage::InitiationCreated) return std::nullopt;
  Hash h = hash_;
  Hash ck = chainingKey_;
  Key remoteEph{};
  std::memcpy(remoteEph.data(), &msg[resp::kEphemeral], kKeySize);
  mixKey(ck, remoteEph);
  mixHash(h, remoteEph);

  Key shared{};
  if (!dh(shared, localEphemeral_, remoteEph)) return std::nullopt;
  mixKey(ck, shared);
  if (!dh(shared, local.privateKey, remoteEph)) return std::nullopt;
  mixKey(ck, shared);
  Hash tau{}, k{};
  kdf(ck, remote.presharedKey, &ck, &tau, &k);
  mixHash(h, tau);
  uint8_t empty[1];
  if (!aeadOpen(k, 0, Bytes(&msg[resp::kEmpty], kTagSize), h, std::span(empty, 0))) return std::nullopt;

  TransportKeys keys;
  kdf(ck, {}, &keys.send, &keys.recv);
  wipe(shared);
  wipe(tau);
  wipe(k);
  wipe(ck);
  clear();
  return keys;
}

}  // namespace lumarin::awg
