// URL parsing with the rules and error texts of Go's net/url, which the
// configuration formats were written against:
//   parse "ss://x@h:p": invalid port ":p" after host
// Fields hold decoded text; String() gives the URL back in its escaped form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumarin {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" keeps "x" here
  bool hasUser = false;
  std::string username;
  std::optional<std::string> password;
  std::string host;  // host or host:port; IPv6 literals in brackets
  std::string path;  // decoded
  std::string rawPath;  // the escaped path as written
  bool omitHost = false;
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;     // decoded
  std::string rawFragment;  // as written

  // The host without port and brackets.
  std::string hostname() const;
  // The port text, empty when none.
  std::string port() const;
  // Query parameters in order of appearance per key; malformed pairs dropped.
  std::map<std::string, std::vector<std::string>> query() const;
  // The first value of a query parameter, or empty.
  std::string queryValue(std::string_view key) const;
  std::string String() const;
};

// Go's url.Parse. Errors read `parse "<url>": <why>`.
Result<Url> parseUrl(std::string_view raw);

// Percent-decoding as a URL query component ('+' is a space).
Result<std::string> queryUnescape(std::string_view s);
// Percent-decoding as a path segment.
Result<std::string> pathUnescape(std::string_view s);
// Percent-encoding as a query component.
std::string queryEscape(std::string_view s);

}  // namespace lumarin
