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
  std::vector<Buffer*> free;
  size_t cap = 512;  // 4 MiB of idle buffers at most

  ~Pool() {
    for (Buffer* b : free) delete b;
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
  if (b->capacity() == kBufferSize) {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    if (p.free.size() < p.cap) {
      b->clear();
      p.free.push_back(b);
      return;
    }
  }
  delete b;
}

BufferPtr newBuffer(size_t capacity) {
  if (capacity <= kBufferSize) {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      Buffer* b = p.free.back();
      p.free.pop_back();
      return BufferPtr(b);
    }
    capacity = kBufferSize;
  }
  return BufferPtr(new Buffer(capacity));
}

MultiBuffer copyToBuffers(std::span<const uint8_t> src) {
  MultiBuffer mb;
  mb.reserve((src.size() + kBufferSize - 1) / kBufferSize);
  while (!src.empty()) {
    BufferPtr b = newBuffer();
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
  }
  for (Buffer* b : drop) delete b;
}

}  // namespace lumarin::xray
