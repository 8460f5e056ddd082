// Log sinks for the host: a rolling file sink and a console sink (stderr,
// with the journal's level prefixes when stderr is the journal), each with a
// replaceable formatter object, the way the host's redacting formatter wraps
// the formatter a sink came with.
//
//   auto file = RotatingFileSink::open({.directory = dir});
//   (*file)->setFormatter(std::make_shared<Redactor>((*file)->formatter()));
//   log::setSinks({*file, ConsoleSink::make()});
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace lumarin::platform {

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  // The line for a record, or nothing to leave it out.
  virtual std::optional<std::string> formatLogMessage(const log::Record& r) = 0;
};

// The record's own text: the message, then " key=value" per attribute
// (values quoted when they hold blanks, quotes or "=").
std::string messageText(const log::Record& r);

// The file line: the time in UTC as "yyyy/MM/dd HH:mm:ss:SSS", two blanks,
// the message text.
class FileLineFormatter final : public LogFormatter {
 public:
  std::optional<std::string> formatLogMessage(const log::Record& r) override;
};
std::string fileLineStamp(WallTime t);

// A sink whose lines come from its formatter; without one, a line is the
// message text.
class FormattingSink : public log::Sink {
 public:
  explicit FormattingSink(log::Level min, std::shared_ptr<LogFormatter> f = nullptr);
  log::Level minLevel() const override { return min_; }
  void write(const log::Record& r) final;

  std::shared_ptr<LogFormatter> formatter() const;
  void setFormatter(std::shared_ptr<LogFormatter> f);

 protected:
  virtual void writeLine(log::Level level, const std::string& line) = 0;

 private:
  log::Level min_;
  mutable std::mutex fmtMu_;
  std::shared_ptr<LogFormatter> formatter_;
};

// Lines in files "<baseName>_<UTC time>.log" in one directory: a new file
// when the current one reaches maxFileSize or is older than rollEvery, the
// oldest ones removed beyond maxFiles. On open the newest file is continued
// when it is still within both limits. Lines are written whole and in order.
class RotatingFileSink final : public FormattingSink {
 public:
  struct Options {
    std::string directory;
    std::string baseName = "lumarin-tunnel";
    uint64_t maxFileSize = 1024 * 1024;
    Duration rollEvery = std::chrono::hours(24);
    int maxFiles = 5;
    mode_t fileMode = 0600;
    log::Level minLevel = log::Level::Info;
  };
  // The default formatter is FileLineFormatter.
  static Result<std::shared_ptr<RotatingFileSink>> open(Options o);
  ~RotatingFileSink() override;

  std::string currentFile() const;
  // Write failures since open (a full disk must not take the host down).
  uint64_t writeFailures() const;

  explicit RotatingFileSink(Options o);

 protected:
  void writeLine(log::Level level, const std::string& line) override;

 private:
  Error openFile(bool reuseNewest);
  void prune();
  std::vector<std::string> ownFiles() const;

  Options opts_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::string current_;
  uint64_t size_ = 0;
  WallTime openedAt_{};
  uint64_t failures_ = 0;
};

// Lines to a file descriptor (stderr by default). When that descriptor is
// the journal's stream (JOURNAL_STREAM names its device and inode), each line
// starts with the journal's priority prefix ("<3>" error, "<4>" warning,
// "<6>" info, "<7>" debug) so the journal keeps the level.
class ConsoleSink final : public FormattingSink {
 public:
  static std::shared_ptr<ConsoleSink> make(log::Level min = log::Level::Info, int fd = 2);
  ConsoleSink(log::Level min, int fd, bool journal);
  bool journal() const { return journal_; }

 protected:
  void writeLine(log::Level level, const std::string& line) override;

 private:
  int fd_;
  bool journal_;
  std::mutex mu_;
};

// Whether fd is the stream that journalStreamEnv ("<dev>:<inode>") names.
bool isJournalStream(int fd, const char* journalStreamEnv);

// Formatted lines kept in memory, for tests of the host's logging.
class MemoryLineSink final : public FormattingSink {
 public:
  explicit MemoryLineSink(log::Level min = log::Level::Debug, std::shared_ptr<LogFormatter> f = nullptr)
      : FormattingSink(min, std::move(f)) {}
  std::vector<std::string> lines() const;
  void clear();

 protected:
  void writeLine(log::Level level, const std::string& line) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumarin::platform
