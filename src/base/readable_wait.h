// What a stream connection offers when it can tell that a read would find
// bytes (or the end) without being handed a buffer: a reader that holds
// nothing waits here first and takes its buffer only then, so that a quiet
// connection holds no receive buffer at all. A reader asks for it with
// dynamic_cast on the connection; most connections do not offer it.
#pragma once

#include "base/error.h"
#include "base/net.h"

namespace lumarin {

class ReadableWait {
 public:
  // Returns once a read would not block, or with the error that read would
  // return (closed, deadline passed, cancelled).
  virtual Task<Error> waitReadable() = 0;

 protected:
  ~ReadableWait() = default;
};

}  // namespace lumarin
