// The host's log redaction: a formatter that sits in front of every host log
// sink and masks URLs, private-key bodies, tokens, named secrets, e-mail
// addresses, identifiers, long hex runs and the middle of IP addresses in
// every rendered line, so that shared logs carry no credentials.
//
//   auto file = RotatingFileSink::open({.directory = dir});
//   installRedaction(**file);            // wraps the sink's own formatter
//   installRedaction(*platform.systemLogSink());
//
// Masks keep a few characters of the head and tail of a value, counted in
// UTF-16 code units, and put "…" in place of the rest.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log_sinks.h"

namespace lumarin::host {

// The text with every rule applied in order. Invalid UTF-8 is first replaced
// by U+FFFD. Safe to call from any thread.
std::string redactLogText(std::string_view text);

// How many rules compiled (all of them, unless the regex library is broken):
// a rule that fails to compile is left out rather than taking logging down.
size_t redactionRuleCount();

class ZelqaLogRedactingFormatter final : public platform::LogFormatter {
 public:
  explicit ZelqaLogRedactingFormatter(std::shared_ptr<platform::LogFormatter> inner = nullptr)
      : zelqaInner_(std::move(inner)) {}

  // The inner formatter's line (or the record's own text without one),
  // redacted; nothing when the inner formatter leaves the record out.
  std::optional<std::string> formatLogMessage(const log::Record& r) override;

  std::shared_ptr<platform::LogFormatter> zelqaInner() const;
  void setZelqaInner(std::shared_ptr<platform::LogFormatter> inner);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::LogFormatter> zelqaInner_;
};

// Puts a redacting formatter in front of the sink's current formatter. A sink
// that already redacts is left as it is, so calling it twice is harmless.
void installRedaction(platform::FormattingSink& sink);

}  // namespace lumarin::host
