// The JSON text of an `xray` transport entry's core document: the `config`
// text (JSON with comments, or YAML), or, without one, the sections written
// inline in the entry itself.
#pragma once

#include <string>

#include "base/error.h"
#include "configyaml/config_node.h"

namespace lumarin::config {

// The sections taken from an entry that carries its document inline.
inline constexpr const char* kXrayInlineSections[] = {"log",       "dns",         "routing",         "policy",
                                                      "outbounds", "observatory", "burstObservatory"};

// entry: the transport entry without its `$type`. Errors: "read xray JSON:
// %w" (a `{` text the comment reader refused), "comment filter made no
// progress", "parse xray YAML string: %w".
Result<std::string> xrayConfigToJSON(const configyaml::ConfigNode& entry);

}  // namespace lumarin::config
