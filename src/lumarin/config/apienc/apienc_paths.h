// Which control-plane URLs belong to the sealed API. Every rule looks at the
// URL's path only; the host is never consulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarin::apienc {

// The segments of a brand path ("/fenlo/<key>"), or nothing when the path is
// not one: leading and trailing "/" removed, split at "/", at least two
// segments, the first one a brand word in any case.
std::optional<std::vector<std::string>> apiEncBrandSegs(std::string_view path);

struct BareKey {
  std::string key;  // empty when the key segment is not the last one
  bool found = false;
};
// The account key carried in a brand path: the last segment when it is a
// UUID, otherwise found with an empty key when a later segment is one.
BareKey apiEncBareKey(std::string_view path);

// Paths that only soft-mode callers seal.
bool apiEncSoftPath(std::string_view path);

// Whether a URL path belongs to the sealed API.
bool apiEncIsOurPath(std::string_view path);

// Whether the URL belongs to the sealed API; false for a URL that does not
// parse.
bool APIEncIsOurAPI(std::string_view url);

}  // namespace lumarin::apienc
