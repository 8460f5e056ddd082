#include "base/route_log.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/runtime.h"

namespace lumarin {

namespace {

constexpr size_t kBufferCap = 256 * 1024;

struct RouteLogState {
  std::mutex mu;
  std::condition_variable appended;
  std::function<void(const std::string&)> target;
  std::string buffer;
};

RouteLogState& state() {
  static RouteLogState* s = new RouteLogState();
  return *s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string routeLogStamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(Runtime::get().clock().wallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool hasRouteLogStamp(std::string_view s) {
  return s.size() >= 11 && s[0] == '[' && digit(s[1]) && digit(s[2]) && s[3] == ':' && digit(s[4]) && digit(s[5]) &&
         s[6] == ':' && digit(s[7]) && digit(s[8]) && s[9] == ']' && s[10] == ' ';
}

void appendRouteLog(std::string_view line) {
  size_t nl = 0;
  while (nl < line.size() && line[nl] == '\n') ++nl;
  std::string out(line.substr(0, nl));
  std::string_view rest = line.substr(nl);
  if (!hasRouteLogStamp(rest)) out += routeLogStamp();
  out += rest;
  if (out.empty() || out.back() != '\n') out += '\n';
  RouteLogState& s = state();
  std::lock_guard lk(s.mu);
  if (s.target) {
    s.target(out);
    return;
  }
  s.buffer += out;
  if (s.buffer.size() > kBufferCap) {
    size_t cut = s.buffer.find('\n', s.buffer.size() - kBufferCap / 2);
    s.buffer.erase(0, cut == std::string::npos ? s.buffer.size() : cut + 1);
  }
  s.appended.notify_all();
}

void setRouteLogTarget(std::function<void(const std::string&)> target) {
  RouteLogState& s = state();
  std::lock_guard lk(s.mu);
  s.target = std::move(target);
}

std::string routeLogBuffer() {
  RouteLogState& s = state();
  std::lock_guard lk(s.mu);
  return s.buffer;
}

bool waitRouteLogBuffer(std::string_view needle, std::chrono::milliseconds limit) {
  RouteLogState& s = state();
  std::unique_lock lk(s.mu);
  return s.appended.wait_for(lk, limit, [&] { return s.buffer.find(needle) != std::string::npos; });
}

void clearRouteLogBufferForTests() {
  RouteLogState& s = state();
  std::lock_guard lk(s.mu);
  s.buffer.clear();
}

}  // namespace lumarin
