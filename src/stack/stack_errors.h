// Errors of the userspace stack that callers recognise with is().
#pragma once

#include "base/error.h"

namespace lumarin::stack {

// "the app's tcp flow was reset: connection reset by peer": the app's side of
// a TCP flow was reset. Reads of such a connection fail with an error that
// wraps it; the relay closes its upstream side at once on it.
const Error& appResetError();
// "pcb no longer owned (lwIP freed it without a callback): %w" wrapping the
// app-reset error.
const Error& pcbLostError();
// "tcp receive stalled: the upstream stopped accepting data".
const Error& stallError();
// The stall error and the app-reset error joined ("%w: %w"): the reset error
// of a flow whose received data was not taken for 30 s.
const Error& stallResetError();
// "io: read/write on closed pipe": reading after the connection was
// released, or writing after its write side was closed.
const Error& closedPipeError();

}  // namespace lumarin::stack
