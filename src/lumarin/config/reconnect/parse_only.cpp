#include "lumarin/config/reconnect/parse_only.h"

namespace lumarin {

namespace {

// The number of parse-only sections open for the context.
const ContextKey<int> kParseOnlyDepth{"parse-only"};

int depthOf(const Context& ctx) {
  const int* d = ctx.value(kParseOnlyDepth);
  return d ? *d : 0;
}

}  // namespace

Context SetParseOnly(const Context& ctx, bool on) {
  int depth = depthOf(ctx);
  return ctx.withValue(kParseOnlyDepth, on ? depth + 1 : (depth > 0 ? depth - 1 : 0));
}

BuildClass classifyBuild(const Context& ctx) { return BuildClass{depthOf(ctx) > 0, true}; }

}  // namespace lumarin
