// Logging facade: leveled records with key/value attributes, written to the
// sinks the host installs. Nothing is formatted unless a sink wants the
// record's level.
//
//   log::info("Sending report", {{"url", url}});
//   log::warnOnce("stack-nolimit", "receive window not set");
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace lumarin::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

const char* levelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, const FmtArg& v);
};

struct Record {
  WallTime time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Level minLevel() const = 0;
  virtual void write(const Record& r) = 0;
};

// Installs the process's sinks, replacing the previous set. Without any call
// the process logs warnings and errors to stderr.
void setSinks(std::vector<std::shared_ptr<Sink>> sinks);
void addSink(std::shared_ptr<Sink> sink);
bool enabled(Level l);

void write(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Debug, m, a); }
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Info, m, a); }
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Warn, m, a); }
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Error, m, a); }

// Logs at warning level the first time `key` is seen in this process;
// returns whether it logged.
bool warnOnce(std::string_view key, std::string_view msg, std::initializer_list<Attr> attrs = {});
void resetWarnOnceForTests();

// "time=... level=INFO msg=\"...\" key=value" — the text form of stderr sinks.
std::string formatText(const Record& r);

// A sink writing formatText lines to stderr.
std::shared_ptr<Sink> stderrSink(Level min);

// A sink that keeps records in memory, for tests.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(Level min = Level::Debug) : min_(min) {}
  Level minLevel() const override { return min_; }
  void write(const Record& r) override;
  std::vector<Record> records() const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace lumarin::log
