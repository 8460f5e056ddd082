// A small HTTP client in the shape the core's callers expect: requests and
// responses as plain records, a RoundTripper that performs one exchange, and
// a Client that adds redirects, an overall time limit and cookies.
//
// Bodies are read whole (up to a limit); a body that fails half-way is kept
// with its error, because callers distinguish "failed to read the body".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net.h"
#include "base/url.h"

namespace lumarin::http {

// Header fields in order, names kept as written; lookups ignore case.
class Header {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  // The first value, or empty.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  Url url;
  Header header;
  std::string body;
  // Ask the server to close the connection after the reply.
  bool close = false;
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK", as Go's Response.Status reads
  std::string proto;   // "HTTP/1.1", "HTTP/2.0"
  Header header;
  std::string body;
  Error bodyError;  // set when reading the body failed; body holds what arrived
  Request request;  // the request that produced this response (the last hop)
};

// "200 OK": the code and its standard reason text.
std::string statusText(int code);

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Task<Result<Response>> roundTrip(Context ctx, Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Opens the TCP-like stream to "host:port" for one request.
using DialFunc = std::function<Task<Result<StreamConnPtr>>(Context ctx, std::string address)>;

struct TransportOptions {
  DialFunc dial;                         // required
  Duration connectTimeout{0};            // 0: none
  size_t maxBodyBytes = 32 << 20;
  // TLS for https URLs: the server name is the URL's host name.
  std::vector<std::string> alpn = {"http/1.1"};
};

// HTTP/1.1, one connection per request (no keep-alive), TLS for https.
RoundTripperPtr newTransport(TransportOptions opts);

// Sends req over an open connection and reads the response (HTTP/1.1).
Task<Result<Response>> exchangeHTTP1(StreamConn& conn, Request req, size_t maxBodyBytes);

class CookieJar {
 public:
  virtual ~CookieJar() = default;
  virtual void setCookies(const Url& u, const std::vector<std::string>& setCookieHeaders) = 0;
  // The Cookie header value for a request to u, or empty.
  virtual std::string cookieHeader(const Url& u) = 0;
};

struct ClientOptions {
  RoundTripperPtr transport;  // required
  // Called before following a redirect to req, with the chain so far (via[0]
  // is the first request); an error stops and is returned wrapped as Go's
  // client does: `Get "<url>": <error>`.
  std::function<Error(const Request& req, const std::vector<Request>& via)> checkRedirect;
  Duration timeout{0};  // the whole exchange, redirects included; 0: none
  std::shared_ptr<CookieJar> jar;
};

class Client {
 public:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  // Errors read like Go's: `Get "https://x/": dial tcp ...`.
  Task<Result<Response>> send(Context ctx, Request req) const;

 private:
  ClientOptions opts_;
};

}  // namespace lumarin::http
