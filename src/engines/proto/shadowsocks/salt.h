// Salt generators: where each session (or packet) gets its salt. Salts must
// never repeat under one key; every generator fills the rest of the salt from
// the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace lumarin::ss {

class SaltGenerator {
 public:
  virtual ~SaltGenerator() = default;
  // Fills salt (the cipher's salt size) or fails.
  virtual Error getSalt(std::span<uint8_t> salt) const = 0;
};

using SaltGeneratorPtr = std::shared_ptr<const SaltGenerator>;

// Fully random salts.
SaltGeneratorPtr randomSaltGenerator();

// Salts that begin with `prefix` (rest random), so that the first bytes of a
// connection look like a chosen protocol. A prefix longer than the salt makes
// getSalt fail.
SaltGeneratorPtr newPrefixSaltGenerator(std::vector<uint8_t> prefix);

// Random bytes for anything else that needs them.
Error fillRandom(std::span<uint8_t> out);

}  // namespace lumarin::ss
