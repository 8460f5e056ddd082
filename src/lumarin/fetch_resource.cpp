// FetchResource: fetches a configuration resource for the app over the
// control-plane transport, sealed when it goes to the service's own API.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/log.h"
#include "lumarin/build_info.h"
#include "lumarin/config/apienc/apienc.h"
#include "lumarin/config/reconnect/reconnect_policy.h"
#include "lumarin/http/controlplane_transport.h"
#include "lumarin/methods.h"

namespace lumarin {

using platerrors::makePlatformError;

namespace {

struct FetchRegistry {
  std::mutex mu;
  std::map<std::string, CancelFunc> running;
};
FetchRegistry& fetches() { return Runtime::get().service<FetchRegistry>(); }

// host:port with the scheme's default port, host in lower case.
std::string effectiveHostPort(const Url& u) {
  std::string host;
  for (char c : u.hostname()) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return joinHostPort(host, port);
}

struct FetchInput {
  std::string requestID;
  bool wantSessionID = false;
  std::string url;
};

FetchInput splitInput(const std::string& input) {
  FetchInput in;
  std::string rest = input;
  const std::string rid = "__rid__:";
  if (rest.rfind(rid, 0) == 0) {
    size_t nl = rest.find('\n', rid.size());
    if (nl != std::string::npos) {
      in.requestID = rest.substr(rid.size(), nl - rid.size());
      rest = rest.substr(nl + 1);
    }
  }
  if (rest.rfind("__sid__\n", 0) == 0) {
    rest = rest.substr(8);
    in.wantSessionID = true;
  }
  in.url = rest;
  return in;
}

Task<InvokeMethodResult> fetchTask(Context ctx, FetchInput in) {
  const std::string& url = in.url;
  auto fetchErr = [&](const char* msg, nlohmann::json details, const Error& cause = {}) {
    return InvokeMethodResult{"", makePlatformError(platerrors::FetchConfigFailed, msg, std::move(details),
                                                    cause ? platerrors::ToPlatformError(cause) : nullptr)};
  };
  std::string target = url;
  apienc::SealedGET sealed = apienc::APIEncSealGET(url);
  if (sealed.sealed) target = sealed.url;
  else if (apienc::APIEncMustSeal(url))
    co_return fetchErr("the sealed API is required but not available", {{"url", url}});

  auto u = parseUrl(target);
  if (!u) co_return fetchErr("failed to create request", {{"url", url}}, u.error());
  http::Request req;
  req.url = *u;
  req.header.add("User-Agent", build::kFetchUserAgent);
  req.header.add("Product-Code", build::kProductCode);
  req.header.add("X-Client-Features", "proof");

  http::ClientOptions opts;
  opts.transport = http::newDirectControlPlaneTransport();
  opts.timeout = std::chrono::seconds(20);
  opts.checkRedirect = [](const http::Request& next, const std::vector<http::Request>& via) {
    std::vector<Url> urls;
    for (const auto& r : via) urls.push_back(r.url);
    return fetchRedirectPolicy(next.url, urls);
  };
  http::Client client(std::move(opts));
  auto resp = co_await client.send(ctx, std::move(req));
  if (!resp) co_return fetchErr("failed to fetch the URL", {{"url", url}}, resp.error());

  std::string body = resp->body;
  if (sealed.sealed) {
    apienc::Opened opened = apienc::APIEncReadReply(sealed.state, resp->statusCode, body, resp->bodyError);
    bool emptyDenied = body.empty() && (resp->statusCode == 401 || resp->statusCode == 402);
    if (!opened.ok || emptyDenied) {
      const char* msg = resp->bodyError ? "failed to read the body"
                        : !body.empty() ? "failed to unseal the response"
                                        : "empty response to a sealed request";
      co_return fetchErr(msg, {{"httpStatus", resp->status}});
    }
    body = opened.plaintext;
  }
  if (resp->statusCode > 299) co_return fetchErr("non-successful HTTP status", {{"status", resp->status}, {"body", body}});
  if (resp->bodyError) co_return fetchErr("failed to read the body", {{"url", url}}, resp->bodyError);
  if (in.wantSessionID) {
    std::string sid = ConfigSessionIDOf(resp->header.get("X-Session-Id"));
    if (!sid.empty()) body = "__sid__:" + sid + "\n" + body;
  }
  co_return InvokeMethodResult{body, nullptr};
}

}  // namespace

Error fetchRedirectPolicy(const Url& target, const std::vector<Url>& via) {
  if (via.empty()) return {};
  const Url& first = via.front();
  if (via.size() > 4) return Error::make("refused: redirect chain too long");
  std::string want = effectiveHostPort(first);
  if (effectiveHostPort(target) != want) {
    bool upgraded = false;
    if (first.scheme == "http" && target.scheme == "https") {
      Url up = first;
      up.scheme = "https";
      if (up.port() == "80") up.host = up.host.substr(0, up.host.rfind(':'));
      upgraded = effectiveHostPort(up) == effectiveHostPort(target);
    }
    if (!upgraded) return Error::make("refused: redirect to another host (the config URL carries the access token)");
  }
  if (first.scheme == "https" && target.scheme != "https")
    return Error::make("refused: https -> " + target.scheme + " redirect (the config URL carries the access token)");
  return {};
}

void cancelFetchResource(const std::string& requestID) {
  if (requestID.empty()) return;
  CancelFunc cancel;
  {
    auto& reg = fetches();
    std::lock_guard lk(reg.mu);
    if (auto it = reg.running.find(requestID); it != reg.running.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

InvokeMethodResult fetchResource(const std::string& input) {
  FetchInput in = splitInput(input);
  Context ctx;
  CancelFunc cancel;
  if (!in.requestID.empty()) {
    std::tie(ctx, cancel) = withCancel(Context::background());
    auto& reg = fetches();
    std::lock_guard lk(reg.mu);
    reg.running[in.requestID] = cancel;
  }
  auto r = runSync([](Context c, FetchInput i) -> Task<Result<InvokeMethodResult>> {
    co_return co_await fetchTask(std::move(c), std::move(i));
  }(ctx, in));
  if (cancel) {
    {
      auto& reg = fetches();
      std::lock_guard lk(reg.mu);
      reg.running.erase(in.requestID);
    }
    cancel();
  }
  if (!r) return {"", platerrors::ToPlatformError(r.error())};
  return *r;
}

}  // namespace lumarin
