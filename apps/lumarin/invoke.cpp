// lumarin check / invoke / fetch: the core's named methods and a fetch
// through the configured transport, for scripts and users.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/json.h"
#include "commands.h"
#include "lumarin/client.h"
#include "lumarin/http/http.h"
#include "lumarin/methods.h"

namespace lumarin::cli {

namespace {

std::string readStdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

bool inputArg(const std::string& arg, bool isFile, std::string& text) {
  if (arg == "-") {
    text = readStdin();
    return true;
  }
  if (!isFile) {
    text = arg;
    return true;
  }
  std::string err;
  if (!readConfigFile(arg, text, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int check(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: lumarin check FILE|-\n", stderr);
    return 2;
  }
  std::string text;
  if (!inputArg(args[0], true, text)) return 1;
  auto r = InvokeMethod(MethodParseTunnelConfig, text);
  if (r.error) {
    std::fprintf(stderr, "%s\n", r.error->text().c_str());
    return 1;
  }
  std::printf("%s\n", r.value.c_str());
  return 0;
}

int invoke(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fputs("usage: lumarin invoke METHOD [INPUT|-]\n", stderr);
    return 2;
  }
  std::string input;
  if (args.size() == 2 && !inputArg(args[1], false, input)) return 1;
  auto r = InvokeMethod(args[0], input);
  std::string errJSON = "null";
  if (r.error) {
    auto j = platerrors::MarshalJSONString(r.error);
    errJSON = j ? *j : "null";
  }
  std::printf("{\"value\":%s,\"error\":%s}\n", jsonQuote(r.value).c_str(), errJSON.c_str());
  return r.error ? 1 : 0;
}

int fetch(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fputs("usage: lumarin fetch CONFIG_FILE URL\n", stderr);
    return 2;
  }
  std::string text;
  if (!inputArg(args[0], true, text)) return 1;
  ClientConfig cfg;
  auto nc = cfg.New("", text);
  if (nc.error) {
    std::fprintf(stderr, "%s\n", nc.error->text().c_str());
    return 1;
  }
  auto u = parseUrl(args[1]);
  if (!u) {
    std::fprintf(stderr, "%s\n", u.error().text().c_str());
    return 1;
  }
  ClientPtr client = nc.client;
  http::TransportOptions t;
  t.dial = [client](Context ctx, std::string address) { return client->dialStream(std::move(ctx), std::move(address)); };
  http::Client hc(http::ClientOptions{http::newTransport(std::move(t)), nullptr, std::chrono::seconds(60), nullptr});
  http::Request req;
  req.url = *u;
  auto resp = runSync(hc.send(Context::background(), std::move(req)));
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().text().c_str());
    return 1;
  }
  std::fwrite(resp->body.data(), 1, resp->body.size(), stdout);
  if (resp->bodyError) {
    std::fprintf(stderr, "failed to read the body: %s\n", resp->bodyError.text().c_str());
    return 1;
  }
  if (resp->statusCode > 299) {
    std::fprintf(stderr, "non-successful HTTP status: %s\n", resp->status.c_str());
    return 1;
  }
  return 0;
}

}  // namespace lumarin::cli
