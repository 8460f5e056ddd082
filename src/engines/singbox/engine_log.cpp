/*
 * Implements the engine log. formatLine builds each line, and log() filters it by level, then
 * writes it to the owned descriptor or, when there is none, to the console sink. Connection ids
 * come from a per-thread random generator. Each id carries its start time on the runtime's clock,
 * which formatLine subtracts from the current time to show the connection's age.
 */
#include "engines/singbox/engine_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <random>

#include "base/format.h"
#include "base/runtime.h"

namespace lumarin::singbox {

Result<int> openLogFileNoFollow(const std::string& path) {
  // O_APPEND puts each write at the end of the file for every writer; O_NOFOLLOW makes the open
  // fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errorf("open %s: %w", path, systemError(errno)));
  return fd;
}

Context withConnLogId(const Context& ctx) {
  if (ctx.value(kConnLogId)) return ctx;
  // Seeded once per thread, so drawing an id needs no lock; ids are random, not unique by
  // construction.
  static thread_local std::mt19937 rng{std::random_device{}()};
  return ctx.withValue(kConnLogId, ConnLogId{static_cast<uint32_t>(rng()), Runtime::get().clock().now()});
}

std::string formatConnAge(Duration d) {
  using namespace std::chrono;
  // Negative ages show as 0ms. Below a second, whole milliseconds are truncated (250ms). Below a
  // minute, two decimals are shown (1520 ms gives 1.52s). Beyond that, whole seconds go through
  // formatDuration (192 s gives 3m12s).
  if (d < Duration::zero()) d = Duration::zero();
  if (d < seconds(1)) return format("%dms", duration_cast<milliseconds>(d).count());
  if (d < minutes(1)) return format("%.2fs", duration<double>(d).count());
  return formatDuration(duration_cast<seconds>(d));
}

EngineLog::EngineLog(LogOptions opts, int fd, std::function<void(std::string_view)> console)
    : opts_(std::move(opts)), fd_(fd), console_(std::move(console)) {}

EngineLog::~EngineLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool EngineLog::enabled(LogLevel l) const {
  // With neither a descriptor nor a console there is nowhere to write, so every level is off.
  return !opts_.disabled && l >= opts_.level && (fd_ >= 0 || console_);
}

std::string EngineLog::formatLine(LogLevel l, const Context& ctx, std::string_view msg) const {
  std::string line;
  if (opts_.timestamp) {
    time_t t = std::chrono::system_clock::to_time_t(Runtime::get().clock().wallNow());
    struct tm tm {};
    localtime_r(&t, &tm);
    // tm_gmtoff is in seconds east of UTC; for example, -19800 s becomes -330 min, printed as
    // -0530.
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    line = format("%c%02d%02d %04d-%02d-%02d %02d:%02d:%02d ", sign, off / 60, off % 60, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  std::string level = logLevelName(l);
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  line += level;
  line += ' ';
  if (const ConnLogId* id = ctx.value(kConnLogId))
    line += format("[%d %s] ", id->id, formatConnAge(Runtime::get().clock().now() - id->start));
  // One event, one line: a message never breaks the line shape.
  for (char c : msg) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

void EngineLog::log(LogLevel l, const Context& ctx, std::string_view msg) {
  if (!enabled(l)) return;
  // The line is built before the lock is taken, so only the write or the console call is
  // serialized.
  std::string line = formatLine(l, ctx, msg);
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    line += '\n';
    // A short or failed write loses the line; the log never stops the engine.
    ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  } else if (console_) {
    console_(line);
  }
}

}  // namespace lumarin::singbox
