// Shadowsocks AEAD packet framing without I/O.
//
// A UDP packet is [salt][payload][tag]: the payload (target or source
// address, then data) sealed under the subkey of the packet's own salt with
// an all-zero nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/net.h"
#include "engines/proto/shadowsocks/cipher.h"
#include "engines/proto/shadowsocks/salt.h"

namespace lumarin::ss {

class PacketCodec {
 public:
  // A null salt generator means fully random salts.
  PacketCodec(const Key& key, SaltGeneratorPtr salts);

  size_t sealedSize(size_t plaintextLen) const { return key_.saltSize() + plaintextLen + kTagSize; }

  // Seals head||data (head: the encoded address) into out, which must hold
  // sealedSize(head.size() + data.size()) bytes; returns the bytes written.
  Result<size_t> seal(std::span<const uint8_t> head, std::span<const uint8_t> data, std::span<uint8_t> out);

  struct Opened {
    HostPort source;
    std::span<uint8_t> payload;  // inside the packet given to open()
  };
  // Authenticates and decrypts packet in place.
  Result<Opened> open(std::span<uint8_t> packet);

 private:
  const Key key_;
  SaltGeneratorPtr salts_;
  Aead sealer_;
  Aead opener_;
};

}  // namespace lumarin::ss
