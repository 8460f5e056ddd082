#include "engines/proto/websocket/frame_codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace lumarin::ws {

namespace {

bool isControl(uint8_t op) { return op >= 8; }

// Close codes a peer may send (RFC 6455 7.4): the defined ones except those
// reserved for local use, and the registered and private ranges.
bool validCloseCode(uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  switch (c) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace

void mask(std::span<uint8_t> data, const uint8_t key[4], size_t offset) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
  uint64_t word;
  std::memcpy(&word, k, 8);
  size_t i = 0, n = data.size();
  uint8_t* p = data.data();
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= k[i & 7];
}

size_t FrameEncoder::headerSize(size_t n) const {
  size_t len = n < 126 ? 2 : (n <= 0xFFFF ? 4 : 10);
  return len + (role_ == Role::Client ? 4 : 0);
}

Result<FrameEncoder::Header> FrameEncoder::header(Opcode op, bool fin, size_t n, std::span<uint8_t> out) const {
  Header h;
  uint8_t* p = out.data();
  bool masked = role_ == Role::Client;
  p[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | static_cast<uint8_t>(op));
  uint8_t m = masked ? 0x80 : 0;
  size_t at;
  if (n < 126) {
    p[1] = static_cast<uint8_t>(m | n);
    at = 2;
  } else if (n <= 0xFFFF) {
    p[1] = m | 126;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    at = 4;
  } else {
    p[1] = m | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    at = 10;
  }
  if (masked) {
    if (RAND_bytes(h.key, 4) != 1) return fail(Error::make("websocket: the random generator failed"));
    std::memcpy(p + at, h.key, 4);
    at += 4;
  }
  h.size = at;
  return h;
}

Error FrameEncoder::append(Opcode op, bool fin, std::span<const uint8_t> payload, std::vector<uint8_t>& out) const {
  size_t at = out.size();
  out.resize(at + headerSize(payload.size()) + payload.size());
  auto h = header(op, fin, payload.size(), std::span<uint8_t>(out).subspan(at));
  if (!h) {
    out.resize(at);
    return h.error();
  }
  uint8_t* body = out.data() + at + h->size;
  if (!payload.empty()) std::memcpy(body, payload.data(), payload.size());
  if (role_ == Role::Client) mask({body, payload.size()}, h->key);
  return {};
}

std::vector<uint8_t> FrameEncoder::closePayload(uint16_t code, std::string_view reason) {
  reason = reason.substr(0, std::min(reason.size(), kMaxControlPayload - 2));
  std::vector<uint8_t> p(2 + reason.size());
  p[0] = static_cast<uint8_t>(code >> 8);
  p[1] = static_cast<uint8_t>(code);
  if (!reason.empty()) std::memcpy(p.data() + 2, reason.data(), reason.size());
  return p;
}

FrameDecoder::Event FrameDecoder::failWith(std::string text) {
  if (!err_) err_ = Error::make("websocket: " + std::move(text));
  Event e;
  e.kind = Kind::Error;
  e.err = err_;
  return e;
}

bool FrameDecoder::consumePayload(size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  remaining_ -= n;
  maskOffset_ += n;
  if (remaining_ > 0) return false;
  inFrame_ = false;
  if (finalFrame_) {
    inMessage_ = false;
    return true;
  }
  return false;
}

FrameDecoder::Event FrameDecoder::next(std::span<uint8_t> in) {
  if (err_) return failWith("");
  if (closed_) return failWith("frame after the close frame");
  Event ev;
  if (inFrame_) {
    // More payload of the current data frame.
    if (in.empty()) return ev;
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
    if (frameMasked_) mask(in.first(n), key_, static_cast<size_t>(maskOffset_ & 3));
    ev.kind = Kind::Data;
    ev.consumed = n;
    ev.data = in.first(n);
    ev.messageType = messageType_;
    ev.messageEnd = consumePayload(n);
    return ev;
  }
  if (in.size() < 2) return ev;
  uint8_t b0 = in[0], b1 = in[1];
  bool fin = b0 & 0x80;
  uint8_t op = b0 & 0x0F;
  bool masked = b1 & 0x80;
  if (b0 & 0x70) return failWith("reserved bits set in a frame");
  if (role_ == Role::Client && masked) return failWith("masked frame from the server");
  if (role_ == Role::Server && !masked) return failWith("unmasked frame from the client");
  size_t need = 2;
  uint64_t len = b1 & 0x7F;
  if (len == 126) {
    need += 2;
    if (in.size() < need) return ev;
    len = static_cast<uint64_t>(in[2]) << 8 | in[3];
    if (len < 126) return failWith("frame length not in its shortest form");
  } else if (len == 127) {
    need += 8;
    if (in.size() < need) return ev;
    len = 0;
    for (size_t i = 0; i < 8; ++i) len = len << 8 | in[2 + i];
    if (len >> 63) return failWith("frame length out of range");
    if (len <= 0xFFFF) return failWith("frame length not in its shortest form");
  }
  uint8_t key[4] = {0, 0, 0, 0};
  if (masked) {
    if (in.size() < need + 4) return ev;
    std::memcpy(key, in.data() + need, 4);
    need += 4;
  }
  if (isControl(op)) {
    if (!fin) return failWith("fragmented control frame");
    if (len > kMaxControlPayload) return failWith("control frame longer than 125 bytes");
    if (in.size() < need + len) return ev;
    auto payload = in.subspan(need, static_cast<size_t>(len));
    if (masked) mask(payload, key);
    ev.consumed = need + static_cast<size_t>(len);
    ev.data = payload;
    switch (static_cast<Opcode>(op)) {
      case Opcode::Ping: ev.kind = Kind::Ping; return ev;
      case Opcode::Pong: ev.kind = Kind::Pong; return ev;
      case Opcode::Close:
        if (len == 1) return failWith("close frame with a one-byte payload");
        ev.kind = Kind::Close;
        ev.closeCode = 1005;
        if (len >= 2) {
          ev.closeCode = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
          if (!validCloseCode(ev.closeCode)) return failWith(format("invalid close code %d", ev.closeCode));
          ev.closeReason = std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
        }
        closed_ = true;
        return ev;
      default: return failWith(format("unknown control opcode %d", op));
    }
  }
  bool start = false;
  if (op == static_cast<uint8_t>(Opcode::Continuation)) {
    if (!inMessage_) return failWith("continuation frame without a message");
  } else if (op == static_cast<uint8_t>(Opcode::Text) || op == static_cast<uint8_t>(Opcode::Binary)) {
    if (inMessage_) return failWith("new message inside a fragmented message");
    inMessage_ = true;
    start = true;
    messageSize_ = 0;
    messageType_ = static_cast<Opcode>(op);
  } else {
    return failWith(format("unknown opcode %d", op));
  }
  messageSize_ += len;
  if (maxMessage_ > 0 && messageSize_ > maxMessage_) return failWith("message too large");
  inFrame_ = true;
  finalFrame_ = fin;
  remaining_ = len;
  frameMasked_ = masked;
  std::memcpy(key_, key, 4);
  maskOffset_ = 0;
  // The header is consumed; the payload follows as far as `in` holds it.
  size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - need));
  auto payload = in.subspan(need, n);
  if (masked) mask(payload, key_);
  ev.kind = Kind::Data;
  ev.consumed = need + n;
  ev.data = payload;
  ev.messageStart = start;
  ev.messageType = messageType_;
  ev.messageEnd = consumePayload(n);
  return ev;
}

}  // namespace lumarin::ws
