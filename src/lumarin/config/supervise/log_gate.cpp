#define PCRE2_CODE_UNIT_WIDTH 8
#include "lumarin/config/supervise/log_gate.h"

#include <pcre2.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"

namespace lumarin::config {

namespace {

// One compiled pattern. Byte mode without Unicode properties: \d and \b are
// ASCII, as in the keys' original definition; "µ" is matched as its two
// UTF-8 bytes.
class Pattern {
 public:
  explicit Pattern(const char* src) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // text with every match replaced by what fn makes of it.
  std::string replace(std::string_view text, const std::function<std::string(std::string_view)>& fn) const {
    if (!code_) return std::string(text);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) return std::string(text);
    std::string out;
    size_t at = 0, copied = 0;
    while (at <= text.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, md, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      size_t b = ov[0], e = ov[1];
      out.append(text.substr(copied, b - copied));
      out += fn(text.substr(b, e - b));
      copied = e;
      at = e > b ? e : e + 1;  // no pattern here matches empty text; never loop on one that would
    }
    pcre2_match_data_free(md);
    out.append(text.substr(std::min(copied, text.size())));
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct KeyPatterns {
  Pattern times{R"(\b\d{1,2}:\d\d:\d\d(?:\.\d+)?\b)"};
  Pattern durations{R"(\b(?:\d+(?:\.\d+)? ?(?:ms|µs|us|ns|h|m|s)){1,4}\b)"};
  Pattern sizes{R"(\b\d+(?:\.\d+)? ?(?:B|KB|KiB|MB|MiB|GB|bytes?)\b)"};
  Pattern counters{
      R"(#\d+|\b\d+/\d+\b|\b(?:try|attempt|attempts|retry|cycle|veto) \d+\b|\b\d+ (?:more|retr(?:y|ies)|lines?|probes?|times?|cycles?|attempts?|skips?)\b)"};
  Pattern ports{R"(:\d{4,5}->)"};
};

const KeyPatterns& patterns() {
  static const KeyPatterns* p = new KeyPatterns();
  return *p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string digitsToHash(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size();) {
    if (isDigit(m[i])) {
      out += '#';
      while (i < m.size() && isDigit(m[i])) ++i;
    } else {
      out += m[i++];
    }
  }
  return out;
}

}  // namespace

std::string clockText(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string gateKey(std::string_view line) {
  const KeyPatterns& p = patterns();
  std::string s = p.times.replace(line, [](std::string_view) { return std::string("#:#:#"); });
  s = p.durations.replace(s, [](std::string_view) { return std::string("#d"); });
  s = p.sizes.replace(s, [](std::string_view) { return std::string("#B"); });
  s = p.counters.replace(s, digitsToHash);
  s = p.ports.replace(s, [](std::string_view) { return std::string(":#->"); });
  return s;
}

LogGate::LogGate(Duration every, int burst, Clock* clock) : every_(every), burst_(burst), clock_(clock) {}

Clock& LogGate::clock() const { return clock_ ? *clock_ : Runtime::get().clock(); }

LogGate::Verdict LogGate::pass(std::string_view key, std::string_view line, bool force) {
  Clock& c = clock();
  TimePoint now = c.now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxKeys) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.lastSeen < b.second.lastSeen;
      });
      entries_.erase(oldest);
    }
    it = entries_.emplace(std::string(key), Entry{}).first;
    it->second.windowStart = now;
  }
  Entry& e = it->second;
  e.lastSeen = now;
  if (force || now - e.windowStart >= every_) {
    e.windowStart = now;
    e.passed = 0;
  }
  if (e.passed < burst_) {
    ++e.passed;
    Verdict v{true, {}};
    if (e.held > 0) {
      v.suffix = format(" (+%d like it since %s)", e.held, clockText(e.firstHeld));
      e.held = 0;
      e.lastHeldLine.clear();
    }
    return v;
  }
  WallTime wall = c.wallNow();
  if (e.held == 0) e.firstHeld = wall;
  ++e.held;
  e.lastHeldLine = std::string(line);
  e.lastHeldWall = wall;
  e.lastHeld = now;
  return {};
}

std::vector<std::string> LogGate::drainHeld() {
  struct Held {
    TimePoint at;
    std::string text;
  };
  std::vector<Held> held;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, e] : entries_) {
      if (e.held == 0) continue;
      if (e.held == 1)
        held.push_back({e.lastHeld, format("%s (held at %s, not said until now)", e.lastHeldLine,
                                           clockText(e.lastHeldWall))});
      else
        held.push_back({e.lastHeld, format("%s (x%d held from %s to %s, not said until now)", e.lastHeldLine, e.held,
                                           clockText(e.firstHeld), clockText(e.lastHeldWall))});
    }
    entries_.clear();
  }
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
  std::vector<std::string> out;
  out.reserve(held.size());
  for (auto& h : held) out.push_back(std::move(h.text));
  return out;
}

void LogGate::reset() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

size_t LogGate::keys() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool gatedRouteLog(LogGate& gate, std::string_view line) {
  LogGate::Verdict v = gate.pass(gateKey(line), line);
  if (!v.pass) return false;
  appendRouteLog(std::string(line) + v.suffix);
  return true;
}

}  // namespace lumarin::config
