#include "lumarin/config/apienc/apienc_key.h"

#include <sodium.h>

#include <algorithm>

#include "base/base64.h"
#include "base/runtime.h"
#include "lumarin/config/apienc/apienc_keypool.h"

namespace lumarin::apienc {

std::optional<std::string> apiEncB64Dec(std::string_view text) {
  if (auto raw = base64::decode(text, base64::Encoding::RawURL)) return std::move(*raw);
  if (auto padded = base64::decode(text, base64::Encoding::URL)) return std::move(*padded);
  return std::nullopt;
}

std::string apiEncAssemble(const KeyPool& pool) {
  std::string bytes;
  for (auto frag : pool.fragments) bytes.append(frag.begin(), frag.end());
  std::uint32_t x = pool.seed;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(static_cast<std::uint8_t>(b) ^ static_cast<std::uint8_t>(x & 0xFF));
  }
  // Only whole slots count; a trailing partial one is no slot.
  const std::size_t slots = bytes.size() / kKeySize;
  if (pool.slot >= slots) return {};
  return base64::encode(std::string_view(bytes).substr(pool.slot * kKeySize, kKeySize), base64::Encoding::RawURL);
}

std::string apiEncAssemble() { return apiEncAssemble(KeyPool{keypool::kFragments, keypool::kSeed, keypool::kSlot}); }

std::string apiEncBuildKeyText() {
  if (!keypool::kBuildKeyText.empty()) return std::string(keypool::kBuildKeyText);
  return apiEncAssemble();
}

namespace {

std::optional<PublicKey> decodeKey(std::string_view keyText) {
  auto raw = apiEncB64Dec(keyText);
  if (!raw || raw->size() != kKeySize) return std::nullopt;
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace

bool apiEncInstallKey(std::string_view keyText) {
  auto key = decodeKey(keyText);
  envelopeState().setKey(key);
  return key.has_value();
}

EnvelopeState::EnvelopeState() {
  // libsodium picks its implementations and opens the random source here;
  // a failure leaves the envelope off rather than sealing with a bad source.
  if (sodium_init() < 0) return;
  key_ = decodeKey(apiEncBuildKeyText());
}

std::optional<PublicKey> EnvelopeState::key() const {
  std::lock_guard lk(mu_);
  return key_;
}

void EnvelopeState::setKey(std::optional<PublicKey> key) {
  std::lock_guard lk(mu_);
  key_ = key;
}

void EnvelopeState::remember(const PrivateKey& state, const Nonce& nonce) {
  std::lock_guard lk(mu_);
  if (nonces_.size() >= kNonceMemoryLimit) nonces_.clear();
  nonces_[state] = nonce;
}

std::optional<Nonce> EnvelopeState::take(const PrivateKey& state) {
  std::lock_guard lk(mu_);
  auto it = nonces_.find(state);
  if (it == nonces_.end()) return std::nullopt;
  Nonce n = it->second;
  nonces_.erase(it);
  return n;
}

EnvelopeState& envelopeState() { return Runtime::get().service<EnvelopeState>(); }

}  // namespace lumarin::apienc
