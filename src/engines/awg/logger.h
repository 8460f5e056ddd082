// The device's logger: two printf-style sinks, verbose and error, as the
// transport above installs them. Each sink receives the format text (the
// transport's log gates key on it) and the formatted line. The device's lines
// use the phrases its users filter on:
//
//   "%v - Sending handshake initiation"
//   "%v - Received handshake response"
//   "%v - Handshake did not complete after %d seconds, retrying (try %d)"
//   "%v - Handshake did not complete after %d attempts, giving up"
//   "%v - Failed to send handshake initiation: %v"
//
// where %v is the peer as "peer(AbCd…WxYz)" (its public key's base64, the
// first and last four characters).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace lumarin::awg {

using LogSink = std::function<void(std::string_view format, std::string_view line)>;

struct Logger {
  LogSink verbose;  // may be empty: verbose lines are then not even formatted
  LogSink error;

  template <class... A>
  void verbosef(std::string_view fmt, const A&... args) const {
    if (verbose) verbose(fmt, format(fmt, args...));
  }
  template <class... A>
  void errorf(std::string_view fmt, const A&... args) const {
    if (error) error(fmt, format(fmt, args...));
  }
};

}  // namespace lumarin::awg
