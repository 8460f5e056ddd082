// Fuzzes packet decoding: raw datagrams into the packet codec and the
// address decoder, and sealed packets (payload and address from the input)
// that must come back unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engines/proto/shadowsocks/packet_codec.h"
#include "engines/proto/shadowsocks/socks_address.h"

using namespace lumarin;
using namespace lumarin::ss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Key keys[] = {*newShadowsocksKey("AES-128-GCM", "fuzz"), *newShadowsocksKey("AES-256-GCM", "fuzz"),
                             *newShadowsocksKey("CHACHA20-IETF-POLY1305", "fuzz")};
  const Key& key = keys[data[0] % 3];
  PacketCodec codec(key, nullptr);
  std::span<const uint8_t> rest(data + 1, size - 1);

  std::vector<uint8_t> pkt(rest.begin(), rest.end());
  (void)codec.open(pkt);
  (void)decodeSocksAddress(rest);

  // The input's leading address (if any) and the rest as the payload.
  auto addr = decodeSocksAddress(rest);
  if (!addr) return 0;
  // A name that reads as an IP literal ("::A") is re-encoded as that IP.
  auto enc = encodeSocksAddress(addr->addr);
  if (!enc) return 0;
  auto want = decodeSocksAddress(enc->span());
  if (!want) __builtin_trap();
  auto payload = rest.subspan(addr->size);
  std::vector<uint8_t> sealed(codec.sealedSize(enc->size + payload.size()));
  if (!codec.seal(enc->span(), payload, sealed)) __builtin_trap();
  auto opened = codec.open(sealed);
  if (!opened || !(opened->source == want->addr) || opened->payload.size() != payload.size() ||
      (!payload.empty() && std::memcmp(opened->payload.data(), payload.data(), payload.size()) != 0))
    __builtin_trap();
  return 0;
}
