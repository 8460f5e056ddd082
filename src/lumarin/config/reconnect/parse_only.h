// Parse-only builds: a configuration parsed only to check it must not make
// its core the live tunnel. The parse entry point marks the context it
// builds the client under; every core builder asks classifyBuild before it
// retains its core, registers it as live or starts supervision.
//
// The mark travels with the context, so it follows the build through every
// coroutine and thread it uses and never reaches a build started elsewhere.
// Sections nest: a context derived with two openings needs two closings
// before what is built under it is real again.
#pragma once

#include "base/context.h"

namespace lumarin {

struct BuildClass {
  bool parseOnly = false;
  // Whether the classification is known for sure; always so with the mark
  // carried by the context.
  bool certain = true;
};

// The context with one more parse-only section open (on), or one fewer (off;
// never below none), for everything built under it.
Context SetParseOnly(const Context& ctx, bool on = true);

BuildClass classifyBuild(const Context& ctx);

}  // namespace lumarin
