// One URL test: an HTTP GET of a URL through an outbound (over TLS for
// https), timed from the start of the dial to the response head. Any
// response counts: the test asks whether the way out carries a request and
// how long it takes, not what the server thinks of it.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/net.h"
#include "engines/singbox/outbound.h"

namespace lumarin::singbox {

// The delay in milliseconds, at least 1.
Task<Result<uint16_t>> urlTest(Context ctx, std::string url, OutboundPtr through, Duration timeout);

}  // namespace lumarin::singbox
