// The usage reporter: sends a configured HTTP request once, or at a fixed
// interval, through the client's own tunnel, for as long as the session runs.
#pragma once

#include <memory>
#include <string>

#include "base/net.h"
#include "configyaml/type_parser.h"
#include "lumarin/http/http.h"

namespace lumarin {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Runs until ctx ends.
  virtual Task<void> run(Context ctx) = 0;
};
using ReporterPtr = std::shared_ptr<Reporter>;

class HTTPReporter final : public Reporter {
 public:
  // Builds a fresh request from the configuration each time.
  std::function<Result<http::Request>()> newRequest;
  Duration interval{0};  // zero: report once
  std::shared_ptr<http::Client> httpClient;

  Task<void> run(Context ctx) override;
  // One report; errors read "failed to send report: ..." or "report failed
  // with status code 500".
  Task<Error> report(Context ctx);
};

// The reporter parser: `http` and `first-supported`; anything without
// `$type` fails with "parser not specified". Requests travel through dialer
// (stream networks only); cookiesPath is where enable_cookies keeps them.
std::shared_ptr<configyaml::TypeParser<ReporterPtr>> newReporterParser(StreamDialerPtr dialer, std::string cookiesPath);

}  // namespace lumarin
