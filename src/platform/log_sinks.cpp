#include "platform/log_sinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/format.h"

namespace lumarin::platform {

namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  return false;
}

std::tm utcParts(WallTime t, int& millis) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000);
  millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// "2024-01-02--03-04-05-678": sorts like the time it names.
std::string fileNameStamp(WallTime t) {
  int ms = 0;
  std::tm tm = utcParts(t, ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d--%02d-%02d-%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// The time a file name's stamp names, if it has one.
std::optional<WallTime> fileNameTime(const std::string& name, const std::string& prefix) {
  int y, mo, d, h, mi, se, ms;
  char tail[8] = {};
  if (std::sscanf(name.c_str() + prefix.size(), "%4d-%2d-%2d--%2d-%2d-%2d-%3d%7s", &y, &mo, &d, &h, &mi, &se, &ms,
                  tail) != 8 ||
      std::string(tail) != ".log")
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string messageText(const log::Record& r) {
  std::string out = r.message;
  for (const log::Attr& a : r.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += needsQuoting(a.value) ? quote(a.value) : a.value;
  }
  return out;
}

std::string fileLineStamp(WallTime t) {
  int ms = 0;
  std::tm tm = utcParts(t, ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d:%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::optional<std::string> FileLineFormatter::formatLogMessage(const log::Record& r) {
  return fileLineStamp(r.time) + "  " + messageText(r);
}

// ---- formatting sink ----

FormattingSink::FormattingSink(log::Level min, std::shared_ptr<LogFormatter> f) : min_(min), formatter_(std::move(f)) {}

std::shared_ptr<LogFormatter> FormattingSink::formatter() const {
  std::lock_guard lk(fmtMu_);
  return formatter_;
}

void FormattingSink::setFormatter(std::shared_ptr<LogFormatter> f) {
  std::lock_guard lk(fmtMu_);
  formatter_ = std::move(f);
}

void FormattingSink::write(const log::Record& r) {
  auto f = formatter();
  std::optional<std::string> line = f ? f->formatLogMessage(r) : std::optional<std::string>(messageText(r));
  if (line) writeLine(r.level, *line);
}

// ---- rotating file ----

RotatingFileSink::RotatingFileSink(Options o)
    : FormattingSink(o.minLevel, std::make_shared<FileLineFormatter>()), opts_(std::move(o)) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) close(fd_);
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(Options o) {
  if (o.directory.empty()) return fail(Error::make("rotating log: no directory"));
  if (o.maxFiles < 1) o.maxFiles = 1;
  auto sink = std::make_shared<RotatingFileSink>(std::move(o));
  std::lock_guard lk(sink->mu_);
  if (Error e = sink->openFile(true)) return fail(e);
  return sink;
}

std::vector<std::string> RotatingFileSink::ownFiles() const {
  std::vector<std::string> names;
  DIR* d = opendir(opts_.directory.c_str());
  if (!d) return names;
  std::string prefix = opts_.baseName + "_";
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with(prefix) && n.ends_with(".log")) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());  // oldest first: the stamp sorts by time
  return names;
}

Error RotatingFileSink::openFile(bool reuseNewest) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  WallTime now = std::chrono::system_clock::now();
  std::string path;
  if (reuseNewest) {
    auto files = ownFiles();
    if (!files.empty()) {
      std::string candidate = opts_.directory + "/" + files.back();
      struct stat st {};
      auto born = fileNameTime(files.back(), opts_.baseName + "_");
      if (born && now - *born < opts_.rollEvery && lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<uint64_t>(st.st_size) < opts_.maxFileSize) {
        path = candidate;
        openedAt_ = *born;
      }
    }
  }
  if (path.empty()) {
    path = opts_.directory + "/" + opts_.baseName + "_" + fileNameStamp(now) + ".log";
    openedAt_ = now;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, opts_.fileMode);
  if (fd < 0) return errorf("open log file %s: %w", path, systemError(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return errorf("log file %s is not a regular file", path);
  }
  fd_ = fd;
  current_ = path;
  size_ = static_cast<uint64_t>(st.st_size);
  prune();
  return {};
}

void RotatingFileSink::prune() {
  auto files = ownFiles();
  size_t keep = static_cast<size_t>(opts_.maxFiles);
  for (size_t i = 0; i + keep < files.size(); ++i) {
    std::string p = opts_.directory + "/" + files[i];
    if (p != current_) unlink(p.c_str());
  }
}

void RotatingFileSink::writeLine(log::Level, const std::string& line) {
  std::string out = line;
  out += '\n';
  std::lock_guard lk(mu_);
  WallTime now = std::chrono::system_clock::now();
  bool roll = fd_ < 0 || (size_ > 0 && size_ + out.size() > opts_.maxFileSize) || now - openedAt_ >= opts_.rollEvery;
  if (roll && openFile(false)) {
    ++failures_;
    return;
  }
  if (!writeAll(fd_, out)) {
    ++failures_;
    return;
  }
  size_ += out.size();
}

std::string RotatingFileSink::currentFile() const {
  std::lock_guard lk(mu_);
  return current_;
}

uint64_t RotatingFileSink::writeFailures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

// ---- console ----

bool isJournalStream(int fd, const char* env) {
  if (!env) return false;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::shared_ptr<ConsoleSink> ConsoleSink::make(log::Level min, int fd) {
  return std::make_shared<ConsoleSink>(min, fd, isJournalStream(fd, std::getenv("JOURNAL_STREAM")));
}

ConsoleSink::ConsoleSink(log::Level min, int fd, bool journal) : FormattingSink(min), fd_(fd), journal_(journal) {}

void ConsoleSink::writeLine(log::Level level, const std::string& line) {
  std::string out;
  if (journal_) {
    switch (level) {
      case log::Level::Error:
        out = "<3>";
        break;
      case log::Level::Warn:
        out = "<4>";
        break;
      case log::Level::Info:
        out = "<6>";
        break;
      case log::Level::Debug:
        out = "<7>";
        break;
    }
  }
  out += line;
  out += '\n';
  std::lock_guard lk(mu_);
  writeAll(fd_, out);
}

// ---- memory ----

void MemoryLineSink::writeLine(log::Level, const std::string& line) {
  std::lock_guard lk(mu_);
  lines_.push_back(line);
}

std::vector<std::string> MemoryLineSink::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void MemoryLineSink::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace lumarin::platform
