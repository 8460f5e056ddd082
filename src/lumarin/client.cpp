#include "lumarin/client.h"

#include <execinfo.h>
#include <pwd.h>
#include <unistd.h>

#include "base/async.h"
#include "base/direct.h"
#include "base/log.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/build_info.h"

namespace lumarin {

using configyaml::ConfigNode;
using platerrors::makePlatformError;
using platerrors::ToPlatformError;

namespace {

struct ProviderClientConfig {
  ConfigNode transport;
  ConfigNode reporter;
};

}  // namespace
}  // namespace lumarin

namespace lumarin::configyaml {
template <>
struct RecordTraits<ProviderClientConfig> {
  static constexpr const char* goType = "config.ProviderClientConfig";
  static constexpr auto fields() {
    using C = ProviderClientConfig;
    return std::make_tuple(field("transport", &C::transport), field("reporter", &C::reporter));
  }
};
}  // namespace lumarin::configyaml

namespace lumarin {

namespace {
Task<void> runReporter(ReporterPtr r, Context ctx) { co_await r->run(std::move(ctx)); }
}  // namespace

PlatformErrorPtr Client::startSession() {
  log::debug("Starting session");
  auto tasks = std::make_shared<TaskGroup>("client session");
  std::shared_ptr<TaskGroup> previous;
  {
    std::lock_guard lk(mu_);
    previous = std::exchange(session_, tasks);
  }
  if (previous) previous->cancel();
  if (reporter) tasks->spawn(runReporter(reporter, tasks->context()), "reporter");
  return nullptr;
}

PlatformErrorPtr Client::endSession() {
  log::debug("Ending session");
  std::shared_ptr<TaskGroup> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = std::move(session_);
  }
  if (!tasks) return nullptr;
  // On the loop thread (a failed tunnel build) the reporter cannot be
  // awaited: it ends at its next wait.
  if (Runtime::get().onLoopThread()) {
    tasks->cancel();
  } else if (!tasks->join(kSessionEndWait)) {
    log::warn("the session's reporter did not end within 2s of the session's end");
  }
  return nullptr;
}

Client::~Client() {
  std::shared_ptr<TaskGroup> tasks;
  {
    std::lock_guard lk(mu_);
    tasks = std::move(session_);
  }
  if (tasks) tasks->cancel();
}

std::string faultTrace() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && syms; ++i) {
    out += syms[i];
    out += '\n';
  }
  free(syms);
  return out;
}

Result<std::string> defaultDataDir() {
  // The per-user configuration directory of the effective user, from the
  // account database (no environment is read).
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_dir || !*res->pw_dir)
    return fail(errorf("failed to get user config dir: %w", Error::make("$HOME is not defined")));
  return std::string(res->pw_dir) + "/.config/" + build::kAppIdentifier;
}

Error validateKeyID(const std::string& keyID) {
  if (keyID.empty()) return {};
  if (keyID == "." || keyID == ".." || keyID.find('/') != std::string::npos || keyID.find('\0') != std::string::npos)
    return errorf("invalid key identifier %q: it must be a single path component", keyID);
  return {};
}

std::string GoBackendConfig::dataDir() const {
  std::lock_guard lk(mu_);
  return dataDir_;
}
void GoBackendConfig::setDataDir(std::string d) {
  std::lock_guard lk(mu_);
  dataDir_ = std::move(d);
}
GoBackendConfig& GetBackendConfig() { return Runtime::get().service<GoBackendConfig>(); }

Task<NewClientResult> ClientConfig::newClient(Context ctx, std::string keyID, std::string text) const {
  auto tree = configyaml::parseYAMLTree(text);
  ProviderClientConfig cfg;
  Error yamlErr = tree ? configyaml::decodeLoose(*tree, cfg) : tree.error();
  if (yamlErr)
    co_return NewClientResult{
        nullptr, makePlatformError(platerrors::InvalidConfig, "config is not valid YAML", {}, ToPlatformError(yamlErr))};

  std::shared_ptr<const config::TransportProvider> provider = transportParser;
  if (!provider) provider = config::NewDefaultTransportProvider(newTcpDialer(TcpDialOptions{false}), newUdpDialer());
  auto pair = co_await provider->parseTransport(ctx, cfg.transport);
  if (!pair) {
    const char* msg = is(pair.error(), unsupportedError()) ? "unsupported config" : "failed to create transport";
    co_return NewClientResult{nullptr,
                              makePlatformError(platerrors::InvalidConfig, msg, {}, ToPlatformError(pair.error()))};
  }
  if ((*pair)->streamDialer->info.connType == ConnType::Direct)
    co_return NewClientResult{nullptr, platerrors::NewPlatformError(platerrors::InvalidConfig,
                                                                    "transport must tunnel TCP traffic")};
  if ((*pair)->packetListener->info.connType == ConnType::Direct)
    co_return NewClientResult{nullptr, platerrors::NewPlatformError(platerrors::InvalidConfig,
                                                                    "transport must tunnel UDP traffic")};

  ReporterPtr reporter;
  if (!cfg.reporter.isNil()) {
    std::string cookies;
    Error keyErr = validateKeyID(keyID);
    std::string dir = dataDir;
    if (dir.empty()) {
      auto d = defaultDataDir();
      if (d) dir = *d;
      else keyErr = keyErr ? keyErr : d.error();
    }
    if (!keyErr) cookies = dir + "/services/" + (keyID.empty() ? "" : keyID + "/") + "cookies.json";
    // The reporter's requests travel through the new client itself.
    StreamDialerPtr through = (*pair)->streamDialer;
    // (Named first: g++ 12 mishandles temporaries of a conditional inside a
    // co_await expression.)
    std::string cookiesPath = keyErr ? std::string() : cookies;
    auto reporterParser = newReporterParser(through, cookiesPath);
    auto parsed = co_await reporterParser->parse(ctx, cfg.reporter);
    if (!parsed && keyErr) parsed = fail(errorf("%w: %w", keyErr, parsed.error()));
    if (!parsed)
      co_return NewClientResult{
          nullptr, makePlatformError(platerrors::InvalidConfig, "invalid reporter config", {}, ToPlatformError(parsed.error()))};
    reporter = *parsed;
  }
  co_return NewClientResult{std::make_shared<Client>((*pair)->streamDialer, (*pair)->packetListener, reporter), nullptr};
}

NewClientResult ClientConfig::New(const std::string& keyID, const std::string& text) const {
  try {
    auto r = runSync([](const ClientConfig* self, std::string k, std::string t) -> Task<Result<NewClientResult>> {
      co_return co_await self->newClient(Context::background(), std::move(k), std::move(t));
    }(this, keyID, text));
    if (!r) return {nullptr, ToPlatformError(r.error())};
    return *r;
  } catch (const std::exception& e) {
    log::error("recovered panic in ClientConfig.New", {{"panic", e.what()}});
    return {nullptr, platerrors::NewPlatformError(platerrors::InternalError,
                                                  format("panic building client: %v\n%s", e.what(), faultTrace()))};
  }
}

}  // namespace lumarin
