#include "engines/proto/shadowsocks/packet_codec.h"

#include "base/format.h"
#include "engines/proto/shadowsocks/socks_address.h"
#include "engines/proto/shadowsocks/stream_codec.h"

namespace lumarin::ss {

namespace {
constexpr uint8_t kZeroNonce[kNonceSize] = {};
}

PacketCodec::PacketCodec(const Key& key, SaltGeneratorPtr salts)
    : key_(key),
      salts_(salts ? std::move(salts) : randomSaltGenerator()),
      sealer_(Aead::Seal, key.cipher()),
      opener_(Aead::Open, key.cipher()) {}

Result<size_t> PacketCodec::seal(std::span<const uint8_t> head, std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t saltSize = key_.saltSize();
  if (out.size() < sealedSize(head.size() + data.size())) return fail(Error::make("packet buffer too small"));
  if (Error e = salts_->getSalt(out.first(saltSize))) return fail(errorf("failed to generate salt: %w", e));
  sealer_.setKey(deriveSubkey(key_, out.first(saltSize)).span());
  uint8_t* p = out.data() + saltSize;
  sealer_.seal(kZeroNonce, head, data, p, p + head.size() + data.size());
  return sealedSize(head.size() + data.size());
}

Result<PacketCodec::Opened> PacketCodec::open(std::span<uint8_t> packet) {
  size_t saltSize = key_.saltSize();
  if (packet.size() < saltSize + kTagSize) return fail(errorf("packet of %d bytes is too short", packet.size()));
  opener_.setKey(deriveSubkey(key_, packet.first(saltSize)).span());
  auto ct = packet.subspan(saltSize, packet.size() - saltSize - kTagSize);
  if (!opener_.open(kZeroNonce, ct, ct.data() + ct.size(), ct.data()))
    return fail(errorf("failed to decrypt packet: %w", messageAuthError()));
  auto addr = decodeSocksAddress(ct);
  if (!addr) return fail(errorf("invalid packet address: %w", addr.error()));
  return Opened{std::move(addr->addr), ct.subspan(addr->size)};
}

}  // namespace lumarin::ss
