// The route log: the core's one narrative log for users and support.
// Lines read "[hh:mm:ss] [topic] text" in local time. Until a log directory
// is set, lines are kept in a bounded in-memory buffer; the log-file writer
// installs itself as the target.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace lumarin {

// Appends one line, stamping it unless it already begins with a stamp;
// leading newlines stay in front, a trailing newline is added.
void appendRouteLog(std::string_view line);

template <class... A>
void routeLogf(std::string_view fmt, const A&... args) {
  appendRouteLog(format(fmt, args...));
}

// "[hh:mm:ss] " for now in the local zone.
std::string routeLogStamp();
// Whether s begins with a stamp.
bool hasRouteLogStamp(std::string_view s);

// Replaces where stamped lines go (nullptr: the in-memory buffer).
void setRouteLogTarget(std::function<void(const std::string&)> target);
// The in-memory buffer (what was appended without a target).
std::string routeLogBuffer();
void clearRouteLogBufferForTests();
// Waits until the in-memory buffer holds needle, at most limit (real time):
// whether it does.
bool waitRouteLogBuffer(std::string_view needle, std::chrono::milliseconds limit);

}  // namespace lumarin
