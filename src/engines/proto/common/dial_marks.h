// Marks a dial's context carries into the proxy engines.
#pragma once

#include "base/context.h"

namespace lumarin::proto {

// The application waits for the server to speak first: send the protocol's
// request header at once instead of holding it for the first write.
inline const ContextKey<bool> kClientSilent{"client silent"};

inline bool clientSilent(const Context& ctx) {
  const bool* v = ctx.value(kClientSilent);
  return v && *v;
}

}  // namespace lumarin::proto
