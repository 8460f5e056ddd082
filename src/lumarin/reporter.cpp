#include "lumarin/reporter.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/async.h"
#include "base/log.h"
#include "base/strconv.h"
#include "lumarin/http/cookie_jar.h"
#include "lumarin/useragent.h"

namespace lumarin {

namespace {

using configyaml::ConfigNode;

struct ReporterRequestConfig {
  std::string url;
  std::string method;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
};
struct HTTPReporterConfig {
  ReporterRequestConfig request;
  std::string interval;
  bool enable_cookies = false;
};

}  // namespace
}  // namespace lumarin

namespace lumarin::configyaml {
template <>
struct RecordTraits<ReporterRequestConfig> {
  static constexpr const char* goType = "reporting.HTTPRequestConfig";
  static constexpr auto fields() {
    using C = ReporterRequestConfig;
    return std::make_tuple(field("url", &C::url), field("method", &C::method), field("headers", &C::headers),
                           field("body", &C::body));
  }
};
template <>
struct RecordTraits<HTTPReporterConfig> {
  static constexpr const char* goType = "reporting.HTTPReporterConfig";
  static constexpr auto fields() {
    using C = HTTPReporterConfig;
    return std::make_tuple(field("request", &C::request), field("interval", &C::interval),
                           field("enable_cookies", &C::enable_cookies));
  }
};
}  // namespace lumarin::configyaml

namespace lumarin {

Task<Error> HTTPReporter::report(Context ctx) {
  auto req = newRequest();
  if (!req) co_return errorf("failed to create request: %w", req.error());
  req->close = true;
  req->header.set("User-Agent", coreUserAgent());
  log::debug("Sending report", {{"url", req->url.String()}});
  auto resp = co_await httpClient->send(ctx, std::move(*req));
  if (!resp) co_return errorf("failed to send report: %w", resp.error());
  if (resp->statusCode < 200 || resp->statusCode > 299) co_return errorf("report failed with status code %d", resp->statusCode);
  co_return Error{};
}

Task<void> HTTPReporter::run(Context ctx) {
  for (;;) {
    if (Error e = co_await report(ctx)) log::warn("Failed to report", {{"err", e}});
    if (interval.count() == 0) co_return;
    auto r = co_await withContext(ctx, [](Duration d) -> Task<Result<bool>> { co_return co_await sleepFor(d); }(interval));
    if (!r) co_return;
  }
}

namespace {

Task<Result<ReporterPtr>> parseHTTPReporter(StreamDialerPtr dialer, std::string cookiesPath, Context, ConfigNode node) {
  HTTPReporterConfig cfg;
  if (Error e = configyaml::MapToAny(node, cfg)) co_return fail(errorf("invalid config format: %w", e));
  auto u = parseUrl(cfg.request.url);
  if (!u) co_return fail(errorf("failed to parse the report collector URL: %w", u.error()));

  http::TransportOptions t;
  t.dial = [dialer](Context ctx, std::string address) { return dialer->dial(std::move(ctx), std::move(address)); };
  http::ClientOptions copts;
  copts.transport = http::newTransport(std::move(t));
  if (cfg.enable_cookies) {
    if (cookiesPath.empty()) co_return fail(errorf("cookies filename is required for cookies: %w", unsupportedError()));
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(cookiesPath).parent_path();
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) co_return fail(errorf("failed to create service data directory: %v", systemError(ec)));
    copts.jar = std::make_shared<http::FileCookieJar>(cookiesPath);
  }
  auto rep = std::make_shared<HTTPReporter>();
  if (!cfg.interval.empty()) {
    auto d = parseDuration(cfg.interval);
    if (!d) co_return fail(errorf("failed to parse interval: %w", d.error()));
    if (*d < std::chrono::hours(1)) co_return fail(Error::make("interval must be at least 1h"));
    rep->interval = *d;
  }
  rep->httpClient = std::make_shared<http::Client>(std::move(copts));
  ReporterRequestConfig rc = cfg.request;
  rep->newRequest = [rc]() -> Result<http::Request> {
    http::Request r;
    r.method = rc.method.empty() ? "POST" : rc.method;
    auto u = parseUrl(rc.url);
    if (!u) return fail(u.error());
    r.url = *u;
    for (const auto& [k, vs] : rc.headers)
      for (const auto& v : vs) r.header.add(k, v);
    r.body = rc.body;
    return r;
  };
  co_return ReporterPtr(rep);
}

}  // namespace

std::shared_ptr<configyaml::TypeParser<ReporterPtr>> newReporterParser(StreamDialerPtr dialer, std::string cookiesPath) {
  // The reporter parser produces an interface; Go prints the type of its nil
  // value as "<nil>".
  auto p = std::make_shared<configyaml::TypeParser<ReporterPtr>>(
      "<nil>", [](Context, ConfigNode) -> Task<Result<ReporterPtr>> { co_return fail(Error::make("parser not specified")); });
  // Requests may only use stream networks of the tunnel.
  StreamDialerPtr streamOnly = dialer;
  p->registerSubParser("http", [streamOnly, cookiesPath](Context ctx, ConfigNode node) {
    return parseHTTPReporter(streamOnly, cookiesPath, std::move(ctx), std::move(node));
  });
  configyaml::registerFirstSupported(p);
  return p;
}

}  // namespace lumarin
