// ClientHello shapes: browser-like TLS client settings as far as OpenSSL 3
// can make them, shared by the proxy TLS layer and the control-plane
// transport.
//
// A shape sets the cipher suites and their order, the supported groups and
// the key shares sent, the signature algorithms, the status request and
// certificate timestamps, and the options OpenSSL would otherwise add
// (encrypt_then_mac). What OpenSSL cannot imitate is listed by
// helloShapeLimits(): GREASE values, the order of extensions, extensions it
// does not implement (ALPS, compressed certificates, padding to a browser's
// length, delegated credentials, record size limit), and post-quantum key
// shares where the library lacks the group.
#pragma once

#include <string_view>

#include "base/error.h"

struct ssl_ctx_st;

namespace lumarin::proto {

enum class HelloShape { OpenSSL, Chrome, Firefox, Safari };

// Maps a fingerprint name to a shape: "" and "none" to OpenSSL's own; the
// Chromium family ("chrome", "edge", "android", "360", "qq") to Chrome;
// "firefox"; "safari" and "ios" to Safari; "random" and "randomized" to one
// of the browser shapes picked at random. Unknown names fail with
// "unknown TLS fingerprint %q".
Result<HelloShape> helloShapeFor(std::string_view fingerprint);
std::string_view helloShapeName(HelloShape s);

// Applies a shape to a client context.
Error applyHelloShape(ssl_ctx_st* ctx, HelloShape s);

// What this build cannot imitate of the browser's ClientHello.
std::string_view helloShapeLimits(HelloShape s);

}  // namespace lumarin::proto
