// The TCP check: HEAD requests through a stream dialer to the probe URLs,
// started one after another with random pauses so that one slow endpoint
// does not decide the check, and ended by the first answer.
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/task_group.h"
#include "base/url.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/useragent.h"

namespace lumarin::connectivity {

using platerrors::makePlatformError;
using platerrors::platformErrorAsError;
using platerrors::ToPlatformError;

namespace {

constexpr size_t kReplyPeek = 512;

Error platformFailure(const char* code, const char* message, const Error& cause) {
  return platformErrorAsError(makePlatformError(code, message, nlohmann::json::object(), ToPlatformError(cause)));
}

bool hasCode(const Error& err, const char* code) {
  auto pe = ToPlatformError(err);
  return pe && pe->code == code;
}

// The request target of a URL: its escaped path ("/" when empty) and query.
std::string requestTarget(const Url& u) {
  std::string target = !u.rawPath.empty() ? u.rawPath : u.path;
  if (target.empty()) target = "/";
  if (u.forceQuery || !u.rawQuery.empty()) target += "?" + u.rawQuery;
  return target;
}

Task<Error> testOneURL(Context ctx, StreamDialerPtr dialer, std::string rawURL) {
  if (Error e = ctx.err()) co_return e;
  auto parsed = parseUrl(rawURL);
  if (!parsed) co_return parsed.error();
  const Url& u = *parsed;
  if (u.scheme != "http")
    co_return Error::make(format("connectivity test currently only supports %q, found %q", "http", u.scheme));
  std::string hostPort = u.port().empty() ? joinHostPort(u.hostname(), "80") : joinHostPort(u.hostname(), u.port());

  auto dialed = co_await withContext(ctx, dialer->dial(ctx, hostPort));
  if (!dialed)
    co_return platformFailure(platerrors::ProxyServerUnreachable, "failed to dial to the server", dialed.error());
  StreamConnPtr conn = std::move(*dialed);
  conn->setDeadline(ctx.deadline());

  std::string head =
      format("HEAD %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n\r\n", requestTarget(u), u.host, coreUserAgent());
  auto wrote = co_await withContext(
      ctx, conn->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size())));
  if (!wrote) {
    conn->close();
    co_return platformFailure(platerrors::ProxyServerWriteFailed, "failed to write HTTP HEAD to the server",
                              wrote.error());
  }
  std::vector<uint8_t> buf(kReplyPeek);
  auto got = co_await withContext(ctx, conn->read(buf));
  conn->close();
  // An answer of any kind shows that the path carries TCP both ways.
  if (got) co_return Error{};
  co_return platformFailure(platerrors::ProxyServerReadFailed, "failed to read HTTP HEAD response from the server",
                            got.error());
}

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Error)>;

Task<void> runOneURL(Context ctx, StreamDialerPtr dialer, std::string url, Duration pause,
                     std::shared_ptr<ResultChannel> results) {
  using namespace asio::experimental::awaitable_operators;
  if (pause > Duration::zero()) co_await (sleepFor(pause) || waitDone(ctx));
  Error err = co_await testOneURL(ctx, std::move(dialer), std::move(url));
  results->try_send(boost::system::error_code{}, std::move(err));
}

// A uniformly random pause from min(B, 500) to B milliseconds, B being the
// timeout less 500 ms, at least 0 and at most 3000.
Duration startPause(Duration timeout) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t b = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() - 500;
  b = std::clamp<int64_t>(b, 0, 3000);
  int64_t m = std::min<int64_t>(b, 500);
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(m, b)(rng));
}

}  // namespace

Task<Error> CheckTCPConnectivityWithHTTP(Duration timeout, StreamDialerPtr dialer, std::vector<std::string> urls) {
  using namespace asio::experimental::awaitable_operators;
  if (urls.empty()) co_return Error::make("test url list is empty");
  if (timeout <= Duration::zero()) co_return deadlineExceededError();

  auto [ctx, cancel] = withTimeout(Context::background(), timeout, Runtime::get().clock());
  auto executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<ResultChannel>(executor, urls.size());
  // The requests belong to this check: the first answer ends the others,
  // and the check returns only once they have ended.
  TaskGroup requests("the TCP connectivity check", ctx);
  for (size_t i = 0; i < urls.size(); ++i) {
    Duration pause = i == 0 ? Duration::zero() : startPause(timeout);
    requests.spawn(runOneURL(requests.context(), dialer, urls[i], pause, results), "a TCP connectivity request");
  }

  Error first;
  Error outcome;
  for (size_t received = 0; received < urls.size();) {
    auto next = co_await (results->async_receive(asio::as_tuple(asio::use_awaitable)) || waitDone(ctx));
    Error err = next.index() == 0 ? std::get<1>(std::move(std::get<0>(next))) : ctx.err();
    if (next.index() == 0 && !err) {
      outcome = Error{};
      break;
    }
    if (ctx.err()) {
      outcome = platformFailure(platerrors::ProxyServerUnreachable, "connectivity check timed out", ctx.err());
      break;
    }
    ++received;
    if (singleRouteFlag() && hasCode(err, platerrors::ProxyServerUnreachable)) {
      // With one route there is no other way to the server to wait for.
      outcome = err;
      break;
    }
    if (!first) first = err;
    if (received == urls.size()) outcome = first;
  }
  cancel();
  co_await requests.shutdown();
  co_return outcome;
}

}  // namespace lumarin::connectivity
