// Loading the options document: JSON bytes to typed Options.
//
// Known sections must have their documented shape: a value of the wrong
// type, an out-of-range number, an unknown enumeration value or a broken
// reference between outbounds fails the whole load with an error that names
// the key path ("outbounds[2].server_port: want a number, got a string").
// Unknown top-level keys and unknown keys inside a section are ignored, so
// that documents written for richer engines still load; types this build
// knows by name but does not speak load and fail when dialed.
#pragma once

#include <string_view>

#include "base/error.h"
#include "engines/singbox/options.h"

namespace lumarin::singbox {

Result<Options> parseOptions(std::string_view json);

// The references inside the options: every `detour` and group member names
// an outbound, a selector's default is one of its members, a group has at
// least one member, and no chain of detours and group members comes back to
// where it started; outbound and DNS server tags are unique; resolver tags
// name DNS servers. Run by the loader, and again when an instance is built
// from options a caller may have changed.
Error checkReferences(const Options& o);

}  // namespace lumarin::singbox
