#include "engines/proto/trojan/trojan_codec.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "engines/proto/shadowsocks/socks_address.h"

namespace lumarin::proto::trojan {

namespace {

constexpr uint8_t kCRLF[2] = {'\r', '\n'};

// Bytes of the SOCKS address at the start of in: 0 while more are needed,
// -1 for an unknown type.
long addressSize(std::span<const uint8_t> in) {
  if (in.empty()) return 0;
  switch (in[0]) {
    case 1: return 1 + 4 + 2;
    case 4: return 1 + 16 + 2;
    case 3: return in.size() < 2 ? 0 : 2 + in[1] + 2;
    default: return -1;
  }
}

}  // namespace

std::string passwordKey(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Error appendRequest(std::string_view key, uint8_t cmd, const HostPort& target, std::vector<uint8_t>& out) {
  auto addr = ss::encodeSocksAddress(target);
  if (!addr) return addr.error();
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), kCRLF, kCRLF + 2);
  out.push_back(cmd);
  out.insert(out.end(), addr->span().begin(), addr->span().end());
  out.insert(out.end(), kCRLF, kCRLF + 2);
  return {};
}

Error appendPacket(const HostPort& dst, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.size() > kMaxPayload) return errorf("trojan: packet of %d bytes is too long", payload.size());
  auto addr = ss::encodeSocksAddress(dst);
  if (!addr) return addr.error();
  out.insert(out.end(), addr->span().begin(), addr->span().end());
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), kCRLF, kCRLF + 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

void PacketDecoder::feed(std::span<const uint8_t> bytes) {
  if (err_) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

PacketDecoder::State PacketDecoder::next(Packet& out) {
  if (err_) return State::Failed;
  std::span<const uint8_t> in(buf_.data() + pos_, buf_.size() - pos_);
  long asz = addressSize(in);
  if (asz < 0) {
    err_ = errorf("trojan: invalid address type %d in a packet", static_cast<int>(in[0]));
    return State::Failed;
  }
  size_t a = static_cast<size_t>(asz);
  if (asz == 0 || in.size() < a + 4) return State::NeedMore;
  auto addr = ss::decodeSocksAddress(in.first(a));
  if (!addr) {
    err_ = errorf("trojan: %w", addr.error());
    return State::Failed;
  }
  size_t len = static_cast<size_t>(in[a] << 8 | in[a + 1]);
  if (in[a + 2] != '\r' || in[a + 3] != '\n') {
    err_ = Error::make("trojan: packet header without CRLF");
    return State::Failed;
  }
  if (in.size() < a + 4 + len) return State::NeedMore;
  out.from = addr->addr;
  out.payload = in.subspan(a + 4, len);
  pos_ += a + 4 + len;
  return State::Packet;
}

}  // namespace lumarin::proto::trojan
