#include "engines/proto/mux/frame_codec.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace lumarin::proto::mux {

namespace {

void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

size_t getU16(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

// Writes the metadata length in front of what follows `at`.
void finishMeta(std::vector<uint8_t>& out, size_t at) {
  size_t len = out.size() - at - 2;
  out[at] = static_cast<uint8_t>(len >> 8);
  out[at + 1] = static_cast<uint8_t>(len);
}

void appendData(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  putU16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

void appendNew(std::vector<uint8_t>& out, uint16_t id, Network net, const TargetAddress& target,
               std::optional<std::span<const uint8_t>> data, const GlobalId* xudp) {
  size_t at = out.size();
  out.resize(at + 2);
  putU16(out, id);
  out.push_back(static_cast<uint8_t>(Status::New));
  out.push_back(data ? kOptData : 0);
  out.push_back(static_cast<uint8_t>(net));
  out.insert(out.end(), target.bytes.begin(), target.bytes.begin() + target.size);
  if (xudp) out.insert(out.end(), xudp->begin(), xudp->end());
  finishMeta(out, at);
  if (data) appendData(out, *data);
}

void appendKeepTo(std::vector<uint8_t>& out, uint16_t id, const TargetAddress& addr, std::span<const uint8_t> data) {
  size_t at = out.size();
  out.resize(at + 2);
  putU16(out, id);
  out.push_back(static_cast<uint8_t>(Status::Keep));
  out.push_back(kOptData);
  out.push_back(static_cast<uint8_t>(Network::Udp));
  out.insert(out.end(), addr.bytes.begin(), addr.bytes.begin() + addr.size);
  finishMeta(out, at);
  appendData(out, data);
}

void appendKeep(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> data) {
  putU16(out, 4);
  putU16(out, id);
  out.push_back(static_cast<uint8_t>(Status::Keep));
  out.push_back(kOptData);
  appendData(out, data);
}

void appendEnd(std::vector<uint8_t>& out, uint16_t id, bool error) {
  putU16(out, 4);
  putU16(out, id);
  out.push_back(static_cast<uint8_t>(Status::End));
  out.push_back(error ? kOptError : 0);
}

void appendKeepAlive(std::vector<uint8_t>& out) {
  putU16(out, 4);
  putU16(out, 0);
  out.push_back(static_cast<uint8_t>(Status::KeepAlive));
  out.push_back(0);
}

std::span<uint8_t> FrameDecoder::space() {
  if (err_) return {};
  return rx_.space();
}

void FrameDecoder::commit(size_t n) { rx_.commit(n); }

size_t FrameDecoder::feed(std::span<const uint8_t> bytes) { return err_ ? 0 : rx_.feed(bytes); }

Result<std::optional<Frame>> FrameDecoder::next() {
  if (err_) return fail(err_);
  const uint8_t* p = rx_.front();
  size_t avail = rx_.available();
  if (avail < 2) return std::nullopt;
  size_t metaLen = getU16(p);
  if (metaLen < 4 || metaLen > kMaxMetadata) {
    err_ = errorf("mux: invalid metadata length %d", metaLen);
    return fail(err_);
  }
  if (avail < 2 + metaLen) return std::nullopt;
  const uint8_t* meta = p + 2;
  Frame f;
  f.id = static_cast<uint16_t>(getU16(meta));
  uint8_t status = meta[2];
  if (status < 1 || status > 4) {
    err_ = errorf("mux: unknown session status %d", static_cast<int>(status));
    return fail(err_);
  }
  f.status = static_cast<Status>(status);
  f.option = meta[3];
  if (metaLen > 4 && (f.status == Status::New || f.status == Status::Keep)) {
    uint8_t net = meta[4];
    if (net != 1 && net != 2) {
      err_ = errorf("mux: unknown network %d", static_cast<int>(net));
      return fail(err_);
    }
    f.network = static_cast<Network>(net);
    auto t = decodeTargetAddress({meta + 5, metaLen - 5});
    if (!t) {
      err_ = errorf("mux: %w", t.error());
      return fail(err_);
    }
    f.target = std::move(t->addr);
  } else if (f.status == Status::New) {
    err_ = Error::make("mux: New frame without a target");
    return fail(err_);
  }
  size_t used = 2 + metaLen;
  if (f.hasData()) {
    if (avail < used + 2) return std::nullopt;
    size_t len = getU16(p + used);
    if (avail < used + 2 + len) return std::nullopt;
    f.data = {p + used + 2, len};
    used += 2 + len;
  }
  rx_.consume(used);
  return f;
}

}  // namespace lumarin::proto::mux
