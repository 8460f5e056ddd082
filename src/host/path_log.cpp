#include "host/path_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "base/runtime.h"
#include "platform/tunnel_platform.h"

namespace lumarin::host {

namespace {

constexpr size_t kMaxGateKeys = 32;
constexpr int kLinesPerWindow = 2;
constexpr Duration kGateWindow = std::chrono::seconds(60);
// A monitor change the provider did not report within this long (either side)
// is one the tunnel never saw.
constexpr Duration kMonitorGrace = std::chrono::seconds(5);
constexpr size_t kMaxListedInterfaces = 4;
constexpr size_t kMaxReasonLength = 48;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isTunnelInterface(std::string_view name) { return name.starts_with("utun") || name.starts_with("ipsec"); }

// Interface names come from the system; anything odd is shown as "?" rather
// than echoed into the log.
std::string safeInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 16 || !isAsciiLetter(name.front())) return "?";
  for (char c : name)
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return "?";
  return std::string(name);
}

std::string withFlags(std::string s, bool expensive, bool constrained) {
  if (expensive) s += ", expensive";
  if (constrained) s += ", constrained";
  return s;
}

struct PathLogSlot {
  std::shared_ptr<ZelqaNePathLog> log = std::make_shared<ZelqaNePathLog>();
};

}  // namespace

std::string pathStatusName(int status) {
  switch (status) {
    case 0:
      return "invalid";
    case 1:
      return "satisfied";
    case 2:
      return "unsatisfied";
    case 3:
      return "requiresConnection";
    default:
      return "status " + std::to_string(status);
  }
}

std::optional<std::string> pathReason(std::string_view description) {
  std::optional<std::string_view> candidate;
  for (size_t pos = 0; pos <= description.size();) {
    size_t nl = description.find('\n', pos);
    std::string_view line = description.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view t = trimSpace(line);
    if (t.starts_with("reason = ")) {
      candidate = t.substr(9);
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!candidate) {
    size_t open = description.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = description.find(')', open + 1);
    candidate =
        description.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  }
  std::string_view r = trimSpace(*candidate);
  if (r.empty() || r.size() > kMaxReasonLength) return std::nullopt;
  for (char c : r)
    if (!isAsciiLetter(c) && c != ' ') return std::nullopt;
  return std::string(r);
}

std::string interfaceListText(const std::vector<platform::NetworkInterface>& interfaces) {
  std::vector<std::string> entries;
  for (const auto& ifc : interfaces) {
    if (isTunnelInterface(ifc.name)) continue;
    std::string e = safeInterfaceName(ifc.name) + " " + platform::interfaceTypeName(ifc.type);
    if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(std::move(e));
  }
  if (entries.empty()) return "no interface";
  if (entries.size() > kMaxListedInterfaces) {
    size_t more = entries.size() - kMaxListedInterfaces;
    entries.resize(kMaxListedInterfaces);
    entries.push_back(std::to_string(more) + " more");
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += " + ";
    out += entries[i];
  }
  return out;
}

// ---- ZelqaNePathLog ----

std::shared_ptr<ZelqaNePathLog> ZelqaNePathLog::shared() { return Runtime::get().service<PathLogSlot>().log; }

ZelqaNePathLog::ZelqaNePathLog()
    : sink_([](const std::vector<std::string>& lines) {
        for (const auto& l : lines) log::info(l);
      }) {}

ZelqaNePathLog::~ZelqaNePathLog() {
  if (monitor_) monitor_->cancel();
}

void ZelqaNePathLog::attach(platform::TunnelPlatform& platform) {
  attach([&platform] { return platform.makePathMonitor(); }, platform.makeSerialQueue("zelqa.ne.pathlog"));
}

void ZelqaNePathLog::attach(MonitorFactory makeMonitor, std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lk(mu_);
  makeMonitor_ = std::move(makeMonitor);
  queue_ = std::move(queue);
}

bool ZelqaNePathLog::attached() const {
  std::lock_guard lk(mu_);
  return makeMonitor_ && queue_;
}

void ZelqaNePathLog::setSink(Sink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

ZelqaNePathLog::Stamp ZelqaNePathLog::now() const {
  Clock& c = Runtime::get().clock();
  return {c.now(), c.wallNow()};
}

std::string ZelqaNePathLog::stamp(const Stamp& t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t.wall);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void ZelqaNePathLog::emit(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  Sink sink;
  {
    std::lock_guard lk(mu_);
    sink = sink_;
  }
  if (sink) sink(lines);
}

std::string ZelqaNePathLog::summaryLocked(int status, bool expensive, bool constrained,
                                          const std::optional<std::string>& description) const {
  std::string interfaces = monText_.value_or("interfaces unknown");
  if (!description) return "no path, " + interfaces;
  std::string s = pathStatusName(status);
  if (status != 1) {
    if (auto reason = pathReason(*description)) s += " (" + *reason + ")";
  }
  s += ", " + interfaces;
  return withFlags(std::move(s), expensive, constrained);
}

void ZelqaNePathLog::ignored(int kind, int status, bool expensive, bool constrained,
                             const std::optional<std::string>& description) {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    Stamp t = now();
    lastReport_ = t;
    std::string s = summaryLocked(status, expensive, constrained, description);
    std::string was = lastSummary_ && *lastSummary_ != s ? " (was: " + *lastSummary_ + ")" : "";
    lastSummary_ = s;
    const char* kindText = kind == 0   ? "no previous path"
                           : kind == 1 ? "the same path"
                                       : "its description is unchanged";
    std::string line = "[net] path update: " + s + " - ignored (" + kindText + ")" + was + ", no re-dial";
    out = gateLocked("i" + std::to_string(kind) + "|" + s, std::move(line), false, t);
  }
  emit(out);
}

void ZelqaNePathLog::acted(int kind, double secondsSinceApply, int status, bool expensive, bool constrained,
                           const std::optional<std::string>& description) {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    Stamp t = now();
    lastReport_ = t;
    std::string s = summaryLocked(status, expensive, constrained, description);
    std::string prev = !lastSummary_        ? "unknown"
                       : *lastSummary_ == s ? "the same in what this line shows"
                                            : *lastSummary_;
    lastSummary_ = s;
    std::string outcome;
    if (kind == 0) {
      outcome = "routes re-applied, re-dial scheduled";
    } else if (kind == 1) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f", secondsSinceApply);
      outcome = std::string(buf) + " s after our own settings apply: routes re-applied, no re-dial";
    } else {
      outcome = "not satisfied: the tunnel settings cleared, no re-dial";
    }
    std::string line = "[net] path update: " + s + " - a change (was: " + prev + "), " + outcome;
    out = gateLocked("a" + std::to_string(kind) + "|" + s, std::move(line), true, t);
  }
  emit(out);
}

std::vector<std::string> ZelqaNePathLog::gateLocked(const std::string& key, std::string line, bool flush,
                                                    const Stamp& t) {
  auto it = gate_.find(key);
  if (it == gate_.end()) {
    if (gate_.size() >= kMaxGateKeys) {
      auto oldest = std::min_element(gate_.begin(), gate_.end(), [](const auto& a, const auto& b) {
        return a.second.seen.mono < b.second.seen.mono;
      });
      gate_.erase(oldest);
    }
    Held h;
    h.window = h.since = h.lastAt = h.seen = t;
    it = gate_.emplace(key, std::move(h)).first;
  }
  Held& h = it->second;
  h.seen = t;
  if (t.mono - h.window.mono >= kGateWindow) {
    h.window = t;
    h.passed = 0;
  } else if (h.passed >= kLinesPerWindow) {
    if (h.held == 0) h.since = t;
    ++h.held;
    h.last = std::move(line);
    h.lastAt = t;
    return {};
  }
  ++h.passed;
  if (h.held > 0) {
    line += " (+" + std::to_string(h.held) + " like it since " + stamp(h.since) + ")";
    h.held = 0;
    h.last.clear();
  }
  std::vector<std::string> out;
  if (flush) out = drainLocked(true);
  out.push_back(std::move(line));
  return out;
}

std::vector<std::string> ZelqaNePathLog::drainLocked(bool onlyIgnored) {
  std::vector<std::pair<TimePoint, std::string>> drained;
  for (auto& [key, h] : gate_) {
    if (onlyIgnored && !key.starts_with("i")) continue;
    if (h.held < 1) continue;
    std::string line = h.last;
    if (h.held == 1) {
      line += " (held at " + stamp(h.lastAt) + ", not said until now)";
    } else {
      line += " (x" + std::to_string(h.held) + " held from " + stamp(h.since) + " to " + stamp(h.lastAt) +
              ", not said until now)";
    }
    drained.emplace_back(h.lastAt.mono, std::move(line));
    h.held = 0;
    h.last.clear();
  }
  std::stable_sort(drained.begin(), drained.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(drained.size());
  for (auto& d : drained) out.push_back(std::move(d.second));
  return out;
}

void ZelqaNePathLog::begin() {
  std::unique_ptr<platform::PathMonitor> old;
  MonitorFactory factory;
  std::shared_ptr<platform::DispatchQueue> queue;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    gate_.clear();
    lastSummary_.reset();
    lastReport_.reset();
    monText_.reset();
    monSummary_.reset();
    monPrev_.reset();
    monAt_.reset();
    gen = ++monGen_;
    old = std::move(monitor_);
    factory = makeMonitor_;
    queue = queue_;
  }
  if (old) old->cancel();
  if (!factory || !queue) return;
  std::unique_ptr<platform::PathMonitor> mon = factory();
  if (!mon) return;
  std::weak_ptr<ZelqaNePathLog> weak = weak_from_this();
  mon->setUpdateHandler([weak](const platform::NetworkPath& p) {
    if (auto self = weak.lock()) self->onMonitorUpdate(p);
  });
  platform::PathMonitor* raw = mon.get();
  {
    std::lock_guard lk(mu_);
    // A begin() or end() that ran meanwhile owns the monitor slot now.
    if (monGen_ != gen) {
      mon->cancel();
      return;
    }
    monitor_ = std::move(mon);
    // Started under the lock so that a concurrent end() cannot cancel it
    // before it starts; start only queues the first update.
    raw->start(queue);
  }
}

void ZelqaNePathLog::end() {
  std::vector<std::string> out;
  std::unique_ptr<platform::PathMonitor> mon;
  {
    std::lock_guard lk(mu_);
    out = drainLocked(false);
    mon = std::move(monitor_);
    ++monGen_;
  }
  if (mon) mon->cancel();
  emit(out);
}

void ZelqaNePathLog::onMonitorUpdate(const platform::NetworkPath& path) {
  uint64_t gen = 0;
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    std::lock_guard lk(mu_);
    monText_ = interfaceListText(path.availableInterfaces);
    int status = static_cast<int>(path.status);
    if (status < 0 || status > 3) status = 0;
    std::string m = withFlags(pathStatusName(status) + ", " + *monText_, path.isExpensive, path.isConstrained);
    if (!monSummary_) {
      monSummary_ = std::move(m);
      return;
    }
    if (m == *monSummary_) return;
    monPrev_ = std::move(monSummary_);
    monSummary_ = std::move(m);
    monAt_ = now();
    gen = ++monGen_;
    queue = queue_;
  }
  if (!queue) return;
  std::weak_ptr<ZelqaNePathLog> weak = weak_from_this();
  queue->asyncAfter(kMonitorGrace, [weak, gen] {
    if (auto self = weak.lock()) self->check(gen);
  });
}

void ZelqaNePathLog::check(uint64_t generation) {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    if (generation != monGen_ || !monAt_ || !monSummary_) return;
    if (lastReport_) {
      Duration d = lastReport_->mono - monAt_->mono;
      if (d < Duration::zero()) d = -d;
      if (d <= kMonitorGrace) return;
    }
    std::string line =
        "[net] path update seen only by the NE's own monitor (no defaultPath update for the tunnel within 5 s): " +
        *monSummary_ + " (was: " + monPrev_.value_or("unknown") + ") - nothing done, no re-dial";
    out = gateLocked("m|" + *monSummary_, std::move(line), true, now());
  }
  emit(out);
}

}  // namespace lumarin::host
