// Pooled buffers: the unit of data inside the engine.
//
// A Buffer holds up to kBufferSize bytes (larger on request, for a big
// datagram) between a start and an end offset, and, for UDP, the datagram's
// address (its destination going up, its source coming back). Buffers come
// from a process-wide free list so that a busy flow does not allocate per
// read; the list keeps at most a bounded number (smaller under the
// low-memory switch) and frees the rest.
//
//   BufferPtr b = newBuffer();
//   auto n = co_await conn->read(b->freeSpace());
//   b->extend(*n);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/net.h"

namespace lumarin::xray {

inline constexpr size_t kBufferSize = 8192;
// The size a bulk flow reads into once its reads fill small buffers.
inline constexpr size_t kLargeBufferSize = 64 * 1024;

class Buffer {
 public:
  explicit Buffer(size_t capacity) : cap_(capacity), data_(std::make_unique_for_overwrite<uint8_t[]>(capacity)) {}

  // The bytes held.
  std::span<uint8_t> bytes() { return {data_.get() + start_, end_ - start_}; }
  std::span<const uint8_t> bytes() const { return {data_.get() + start_, end_ - start_}; }
  size_t size() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  size_t capacity() const { return cap_; }

  // The room after the held bytes; extend() takes what was written there.
  std::span<uint8_t> freeSpace() { return {data_.get() + end_, cap_ - end_}; }
  void extend(size_t n) { end_ += n; }
  // Drops n bytes from the front.
  void advance(size_t n) { start_ += n; }
  // Copies as much of src as fits; returns the count.
  size_t append(std::span<const uint8_t> src);
  void clear() {
    start_ = end_ = 0;
    udp.reset();
  }

  // The datagram's destination (uplink) or source (downlink); absent for
  // stream data.
  std::optional<HostPort> udp;

 private:
  size_t cap_;
  size_t start_ = 0, end_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

struct BufferRelease {
  void operator()(Buffer* b) const;
};
using BufferPtr = std::unique_ptr<Buffer, BufferRelease>;
using MultiBuffer = std::vector<BufferPtr>;

// A pooled buffer of kBufferSize bytes (capacity up to that), a pooled one
// of kLargeBufferSize (capacity exactly that), or an unpooled one.
BufferPtr newBuffer(size_t capacity = kBufferSize);

// Copies src into as many pooled buffers as it needs (large ones when it is
// larger than a small one).
MultiBuffer copyToBuffers(std::span<const uint8_t> src);
size_t byteCount(const MultiBuffer& mb);

// The pool: free buffers kept and the cap (small buffers; large ones are
// kept up to an eighth of it). setBufferPoolCap(0) frees them.
size_t bufferPoolFree();
void setBufferPoolCap(size_t buffers);

}  // namespace lumarin::xray
