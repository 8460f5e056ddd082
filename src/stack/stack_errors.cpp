#include "stack/stack_errors.h"

#include <cerrno>

#include "base/format.h"

namespace lumarin::stack {

const Error& appResetError() {
  static const Error e = errorf("the app's tcp flow was reset: %w", systemError(ECONNRESET));
  return e;
}

const Error& pcbLostError() {
  static const Error e = errorf("pcb no longer owned (lwIP freed it without a callback): %w", appResetError());
  return e;
}

const Error& stallError() {
  static const Error e = Error::make("tcp receive stalled: the upstream stopped accepting data");
  return e;
}

const Error& stallResetError() {
  static const Error e = errorf("%w: %w", stallError(), appResetError());
  return e;
}

const Error& closedPipeError() {
  static const Error e = Error::make("io: read/write on closed pipe");
  return e;
}

}  // namespace lumarin::stack
