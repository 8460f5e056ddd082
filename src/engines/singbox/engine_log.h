// The engine's log: one line per event in the shape
//
//   +0000 2006-01-02 15:04:05 LEVEL [id dur] msg
//
// (zone offset, local date and time, the level in capitals, and for events
// of one connection its id and age; without `timestamp` the line starts at
// the level). Lines go to a file the file manager opens for `log.output`,
// each with one write(2) on an O_APPEND descriptor, so that other writers of
// the same file (the client's own route log) interleave at line boundaries;
// without an output they go to the console sink of the instance's
// dependencies, if any.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engines/singbox/options.h"

namespace lumarin::singbox {

// Opens `path` for appending and returns the descriptor, which the engine
// then owns. A client maps every path to its own log file here.
using FileManager = std::function<Result<int>(const std::string& path)>;

// The default file manager: creates the file (0644) and appends to it; a
// symbolic link is refused.
Result<int> openLogFileNoFollow(const std::string& path);

// The id and start of one connection, carried in its dial's context so that
// every layer's lines about it carry the same "[id dur]".
struct ConnLogId {
  uint32_t id = 0;
  TimePoint start;
};
inline const ContextKey<ConnLogId> kConnLogId{"singbox connection log id"};

// The context with a fresh id, unless it already carries one.
Context withConnLogId(const Context& ctx);

class EngineLog {
 public:
  // fd: an open descriptor the log owns, or -1.
  EngineLog(LogOptions opts, int fd, std::function<void(std::string_view)> console);
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  bool enabled(LogLevel l) const;
  // msg without a trailing newline; ctx may carry a ConnLogId.
  void log(LogLevel l, const Context& ctx, std::string_view msg);
  void log(LogLevel l, std::string_view msg) { log(l, Context::background(), msg); }

  // The line as it would be written (without the newline).
  std::string formatLine(LogLevel l, const Context& ctx, std::string_view msg) const;

 private:
  LogOptions opts_;
  int fd_;
  std::function<void(std::string_view)> console_;
  std::mutex mu_;
};

// A connection's age as the log shows it: "0ms", "250ms", "1.52s", "3m12s".
std::string formatConnAge(Duration d);

}  // namespace lumarin::singbox
