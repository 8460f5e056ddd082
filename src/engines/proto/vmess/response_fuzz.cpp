// Fuzzes the VMess response header decoder two ways: raw bytes as a server's
// stream, and a valid header (with an input-chosen command) damaged by
// input-chosen flips. It never takes more than it is given, a damaged
// header never passes, and an undamaged one always does.
#include <cstdint>
#include <vector>

#include "engines/proto/vmess/header.h"

using namespace lumarin::proto::vmess;

namespace {
const Key16 kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Key16 kIv = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// A response header around any plaintext, sealed as a server does.
std::vector<uint8_t> seal(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(2 + 16 + plain.size() + 16);
  uint8_t len[2] = {static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  Digest n1 = kdf(kIv, {kdfLabel("AEAD Resp Header Len IV")});
  Aead(AeadKind::Aes128Gcm, Aead::Seal, kdf16(kKey, {kdfLabel("AEAD Resp Header Len Key")}))
      .seal(n1.data(), {}, {len, 2}, out.data(), out.data() + 2);
  Digest n2 = kdf(kIv, {kdfLabel("AEAD Resp Header IV")});
  Aead(AeadKind::Aes128Gcm, Aead::Seal, kdf16(kKey, {kdfLabel("AEAD Resp Header Key")}))
      .seal(n2.data(), {}, plain, out.data() + 18, out.data() + 18 + plain.size());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t piece = 1 + data[1] % 40;
  std::vector<uint8_t> wire;
  bool structured = !(data[0] & 1);
  bool damaged = false;
  if (!structured) {
    wire.assign(data + 3, data + size);
  } else {
    // [auth][options][command][length][command bytes] from the input, then
    // flips at input-chosen offsets (a pair may cancel out).
    size_t cmdLen = data[2] % 8;
    std::vector<uint8_t> plain = {0x5A, 0, static_cast<uint8_t>(cmdLen ? 1 : 0), static_cast<uint8_t>(cmdLen)};
    for (size_t i = 0; i < cmdLen; ++i) plain.push_back(static_cast<uint8_t>(i));
    const auto orig = seal(plain);
    wire = orig;
    for (size_t i = 3; i + 1 < size; i += 2) wire[data[i] % wire.size()] ^= data[i + 1];
    damaged = wire != orig;
  }
  ResponseHeaderDecoder dec(kKey, kIv, 0x5A);
  std::span<const uint8_t> in(wire);
  while (!in.empty() && !dec.done()) {
    auto part = in.first(std::min(piece, in.size()));
    auto used = dec.consume(part);
    if (!used) break;
    if (*used > part.size()) __builtin_trap();
    in = in.subspan(*used);
  }
  // Every byte of a sealed header is covered by a tag.
  if (structured && dec.done() == damaged) __builtin_trap();
  return 0;
}
