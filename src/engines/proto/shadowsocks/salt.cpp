#include "engines/proto/shadowsocks/salt.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/format.h"

namespace lumarin::ss {

Error fillRandom(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Error::make("failed to read from the random source");
  return {};
}

namespace {

class RandomSaltGenerator final : public SaltGenerator {
 public:
  Error getSalt(std::span<uint8_t> salt) const override { return fillRandom(salt); }
};

class PrefixSaltGenerator final : public SaltGenerator {
 public:
  explicit PrefixSaltGenerator(std::vector<uint8_t> prefix) : prefix_(std::move(prefix)) {}
  Error getSalt(std::span<uint8_t> salt) const override {
    if (prefix_.size() > salt.size())
      return errorf("salt prefix of %d bytes does not fit in a %d-byte salt", prefix_.size(), salt.size());
    std::copy(prefix_.begin(), prefix_.end(), salt.begin());
    return fillRandom(salt.subspan(prefix_.size()));
  }

 private:
  std::vector<uint8_t> prefix_;
};

}  // namespace

SaltGeneratorPtr randomSaltGenerator() {
  static const SaltGeneratorPtr g = std::make_shared<RandomSaltGenerator>();
  return g;
}

SaltGeneratorPtr newPrefixSaltGenerator(std::vector<uint8_t> prefix) {
  return std::make_shared<PrefixSaltGenerator>(std::move(prefix));
}

}  // namespace lumarin::ss
