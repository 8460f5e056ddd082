#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

namespace lumarin::log {

namespace {

struct State {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks{stderrSink(Level::Warn)};
  std::atomic<int> minLevel{static_cast<int>(Level::Warn)};
  std::mutex onceMu;
  std::set<std::string, std::less<>> once;

  void recompute() {
    int m = static_cast<int>(Level::Error) + 1;
    for (auto& s : sinks) m = std::min(m, static_cast<int>(s->minLevel()));
    minLevel.store(m);
  }
};

State& state() {
  static State* s = new State();  // outlives static destructors of callers
  return *s;
}

class StderrSink final : public Sink {
 public:
  explicit StderrSink(Level min) : min_(min) {}
  Level minLevel() const override { return min_; }
  void write(const Record& r) override {
    std::string line = formatText(r);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  Level min_;
};

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c >= 0x7F) return true;
  return false;
}

}  // namespace

Attr::Attr(std::string k, const FmtArg& v) : key(std::move(k)), value(format("%v", v)) {}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void setSinks(std::vector<std::shared_ptr<Sink>> sinks) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.sinks = std::move(sinks);
  s.recompute();
}

void addSink(std::shared_ptr<Sink> sink) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.sinks.push_back(std::move(sink));
  s.recompute();
}

bool enabled(Level l) { return static_cast<int>(l) >= state().minLevel.load(std::memory_order_relaxed); }

void write(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(l)) return;
  State& s = state();
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lk(s.mu);
    sinks = s.sinks;
  }
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::vector<Attr>(attrs)};
  for (auto& sink : sinks)
    if (static_cast<int>(l) >= static_cast<int>(sink->minLevel())) sink->write(r);
}

bool warnOnce(std::string_view key, std::string_view msg, std::initializer_list<Attr> attrs) {
  State& s = state();
  {
    std::lock_guard lk(s.onceMu);
    if (!s.once.emplace(key).second) return false;
  }
  write(Level::Warn, msg, attrs);
  return true;
}

void resetWarnOnceForTests() {
  State& s = state();
  std::lock_guard lk(s.onceMu);
  s.once.clear();
}

std::string formatText(const Record& r) {
  std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
  std::string out = std::string("time=") + ts + " level=" + levelName(r.level) + " msg=" + quote(r.message);
  for (const Attr& a : r.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += needsQuoting(a.value) ? quote(a.value) : a.value;
  }
  return out;
}

std::shared_ptr<Sink> stderrSink(Level min) { return std::make_shared<StderrSink>(min); }

void MemorySink::write(const Record& r) {
  std::lock_guard lk(mu_);
  records_.push_back(r);
}
std::vector<Record> MemorySink::records() const {
  std::lock_guard lk(mu_);
  return records_;
}
bool MemorySink::contains(std::string_view message) const {
  std::lock_guard lk(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.message == message; });
}
void MemorySink::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

}  // namespace lumarin::log
