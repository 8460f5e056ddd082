// The API envelope's process-wide state: the control plane's public key (the
// envelope key) and the nonce memory of requests in flight, plus key set-up
// from a key text or from the scrambled key pool of the build.
//
// Without an envelope key the envelope is off: nothing is sealed and no reply
// opens. The key is set once at start, before any request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumarin::apienc {

inline constexpr std::uint8_t kFormatVersion = 1;
// Carried in each request envelope and in the query parameter "e"; written in
// decimal, so it stays within 0 to 99.
inline constexpr std::uint8_t kKeyID = 1;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
// The nonce memory starts over when a request is remembered at this size.
inline constexpr std::size_t kNonceMemoryLimit = 256;

using PublicKey = std::array<std::uint8_t, kKeySize>;
using PrivateKey = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// Unpadded URL-safe base64, and when that fails padded URL-safe base64.
std::optional<std::string> apiEncB64Dec(std::string_view text);

// A scrambled key pool: the fragments are concatenated in order, XORed with
// the low byte of a 32-bit xorshift generator (shifts 13, 17, 5) advanced once
// per byte from `seed`, and cut into 32-byte slots; `slot` names the key.
struct KeyPool {
  std::span<const std::span<const std::uint8_t>> fragments;
  std::uint32_t seed = 0;
  std::size_t slot = 0;
};

// The pool's key slot in unpadded URL-safe base64 (43 characters); empty when
// the pool has no such slot.
std::string apiEncAssemble(const KeyPool& pool);
// The build's own pool (apienc_keypool.h).
std::string apiEncAssemble();

// The key text of the build: the build-time key text when set, otherwise the
// build's pool.
std::string apiEncBuildKeyText();

// Key set-up: decodes `keyText` (apiEncB64Dec) and makes the 32 bytes the
// envelope key. Any other text turns the envelope off. Returns whether the
// envelope is on. Called at start, before any request.
bool apiEncInstallKey(std::string_view keyText);

// Process-wide envelope state (Runtime::get().service<EnvelopeState>()). A
// fresh one sets itself up from the build's key text.
class EnvelopeState {
 public:
  EnvelopeState();

  std::optional<PublicKey> key() const;
  void setKey(std::optional<PublicKey> key);

  // Remembers the nonce of the request sealed with `state`. At the memory's
  // limit every earlier entry is forgotten first.
  void remember(const PrivateKey& state, const Nonce& nonce);
  // The nonce remembered for `state`, which is forgotten.
  std::optional<Nonce> take(const PrivateKey& state);

 private:
  mutable std::mutex mu_;
  std::optional<PublicKey> key_;
  std::map<PrivateKey, Nonce> nonces_;
};

EnvelopeState& envelopeState();

}  // namespace lumarin::apienc
