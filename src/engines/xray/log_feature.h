// The instance's log: lines at or above the document's loglevel go to the
// error-log file the document names (when it names one) and through the
// process-wide log handler. The engine keeps no access log: an access-log
// path is kept in the configuration for the client to judge, never opened.
#pragma once

#include <mutex>
#include <string>

#include "engines/xray/config.h"
#include "engines/xray/feature.h"
#include "engines/xray/hooks.h"

namespace lumarin::xray {

class LogFeature : public Feature {
 public:
  explicit LogFeature(LogConfig cfg);
  ~LogFeature() override;
  std::string_view featureName() const override { return "log"; }
  // Opens the error-log file (appending, never following a link, 0644).
  Error start() override;
  Task<void> close() override;

  bool enabled(LogSeverity s) const;
  void write(LogSeverity s, std::string_view message);
  const LogConfig& config() const { return cfg_; }

 private:
  LogConfig cfg_;
  int minLevel_;  // -1: nothing
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace lumarin::xray
