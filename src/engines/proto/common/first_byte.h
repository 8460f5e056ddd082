// A connection wrapper that stamps the dial trace's firstByteBack when the
// first byte of the proxied stream arrives; the connection itself when the
// dial wants no trace.
#pragma once

#include "base/net.h"

namespace lumarin::proto {

StreamConnPtr withFirstByteTrace(StreamConnPtr conn, const Context& ctx);

}  // namespace lumarin::proto
