#include "engines/xray/log_feature.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/format.h"

namespace lumarin::xray {

namespace {

int rank(LogSeverity s) { return static_cast<int>(s); }

int minFor(const std::string& level) {
  if (level == "debug") return rank(LogSeverity::Debug);
  if (level == "info") return rank(LogSeverity::Info);
  if (level == "error") return rank(LogSeverity::Error);
  if (level == "none") return -1;
  return rank(LogSeverity::Warning);
}

bool noFile(const std::string& path) { return path.empty() || path == "none"; }

}  // namespace

LogFeature::LogFeature(LogConfig cfg) : cfg_(std::move(cfg)), minLevel_(minFor(cfg_.loglevel)) {}

LogFeature::~LogFeature() {
  if (fd_ >= 0) ::close(fd_);
}

Error LogFeature::start() {
  if (noFile(cfg_.error)) return {};
  int fd = ::open(cfg_.error.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errorf("open error log %q: %w", cfg_.error, systemError(errno));
  std::lock_guard lk(mu_);
  fd_ = fd;
  return {};
}

Task<void> LogFeature::close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  co_return;
}

bool LogFeature::enabled(LogSeverity s) const { return minLevel_ >= 0 && rank(s) >= minLevel_; }

void LogFeature::write(LogSeverity s, std::string_view message) {
  if (!enabled(s)) return;
  {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) {
      auto now = std::chrono::system_clock::now();
      std::time_t t = std::chrono::system_clock::to_time_t(now);
      std::tm tm{};
      localtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
      std::string line = format("%s [%s] %s\n", stamp, severityName(s), message);
      (void)!::write(fd_, line.data(), line.size());
    }
  }
  Globals::get().log(s, message);
}

}  // namespace lumarin::xray
