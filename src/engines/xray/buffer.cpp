#include "engines/xray/buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace lumarin::xray {

namespace {

// The free list. Buffers are handed out and returned on the loop in
// practice, but the lock keeps it correct on any thread.
struct Pool {
  std::mutex mu;
  std::vector<Buffer*> free, freeLarge;
  size_t cap = 512;  // 4 MiB of idle small buffers and 4 MiB of large ones at most

  size_t capLarge() const { return cap / 8; }
  ~Pool() {
    for (Buffer* b : free) delete b;
    for (Buffer* b : freeLarge) delete b;
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // outlives every static that may hold buffers
  return *p;
}

}  // namespace

size_t Buffer::append(std::span<const uint8_t> src) {
  size_t n = std::min(src.size(), cap_ - end_);
  if (n) std::memcpy(data_.get() + end_, src.data(), n);
  end_ += n;
  return n;
}

void BufferRelease::operator()(Buffer* b) const {
  bool small = b->capacity() == kBufferSize, large = b->capacity() == kLargeBufferSize;
  if (small || large) {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    auto& list = small ? p.free : p.freeLarge;
    if (list.size() < (small ? p.cap : p.capLarge())) {
      b->clear();
      list.push_back(b);
      return;
    }
  }
  delete b;
}

BufferPtr newBuffer(size_t capacity) {
  bool large = capacity == kLargeBufferSize;
  if (capacity <= kBufferSize || large) {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    auto& list = large ? p.freeLarge : p.free;
    if (!list.empty()) {
      Buffer* b = list.back();
      list.pop_back();
      return BufferPtr(b);
    }
    if (!large) capacity = kBufferSize;
  }
  return BufferPtr(new Buffer(capacity));
}

MultiBuffer copyToBuffers(std::span<const uint8_t> src) {
  // Large buffers for bulk writes: fewer, larger writes further on.
  size_t size = src.size() > kBufferSize ? kLargeBufferSize : kBufferSize;
  MultiBuffer mb;
  mb.reserve((src.size() + size - 1) / size);
  while (!src.empty()) {
    BufferPtr b = newBuffer(size);
    src = src.subspan(b->append(src));
    mb.push_back(std::move(b));
  }
  return mb;
}

size_t byteCount(const MultiBuffer& mb) {
  size_t n = 0;
  for (const auto& b : mb) n += b->size();
  return n;
}

size_t bufferPoolFree() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  return p.free.size();
}

void setBufferPoolCap(size_t buffers) {
  std::vector<Buffer*> drop;
  {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    p.cap = buffers;
    while (p.free.size() > buffers) {
      drop.push_back(p.free.back());
      p.free.pop_back();
    }
    while (p.freeLarge.size() > p.capLarge()) {
      drop.push_back(p.freeLarge.back());
      p.freeLarge.pop_back();
    }
  }
  for (Buffer* b : drop) delete b;
}

}  // namespace lumarin::xray
