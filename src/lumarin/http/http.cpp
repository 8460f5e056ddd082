#include "lumarin/http/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/tls.h"

namespace lumarin::http {

namespace beast_http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Go's url.Error text for a client failure: `Get "https://x/": <why>`.
Error urlError(const std::string& method, const std::string& url, const Error& cause) {
  std::string op = method.empty() ? "Get" : method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) op += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return errorf("%s %q: %w", op, url, cause);
}

std::string requestTarget(const Url& u) {
  if (!u.opaque.empty()) return u.opaque;
  std::string t = u.rawPath.empty() ? "/" : u.rawPath;
  if (!u.rawQuery.empty() || u.forceQuery) t += "?" + u.rawQuery;
  return t;
}

// Resolves a Location header against the URL it came from.
Result<Url> resolveReference(const Url& base, const std::string& location) {
  auto ref = parseUrl(location);
  if (!ref) return fail(ref.error());
  if (!ref->scheme.empty()) return ref;
  Url out = base;
  out.fragment = ref->fragment;
  out.rawFragment = ref->rawFragment;
  if (location.rfind("//", 0) == 0) {
    ref->scheme = base.scheme;
    return ref;
  }
  if (ref->rawPath.empty()) {
    if (location.empty() || location[0] == '#') return out;
    if (location[0] == '?') {
      out.rawQuery = ref->rawQuery;
      out.forceQuery = ref->forceQuery;
      return out;
    }
  }
  out.rawQuery = ref->rawQuery;
  out.forceQuery = ref->forceQuery;
  std::string path = ref->rawPath;
  if (path.empty() || path[0] != '/') {
    std::string dir = base.rawPath.empty() ? "/" : base.rawPath;
    dir = dir.substr(0, dir.rfind('/') + 1);
    path = dir + path;
  }
  // Remove dot segments.
  std::vector<std::string> segs;
  size_t i = 1;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string clean;
  for (const auto& s : segs) clean += "/" + s;
  if (trailing || clean.empty()) clean += "/";
  out.rawPath = clean;
  auto decoded = pathUnescape(clean);
  out.path = decoded ? *decoded : clean;
  return out;
}

}  // namespace

void Header::set(std::string name, std::string value) {
  del(name);
  add(std::move(name), std::move(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return {};
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
}

namespace {

// RFC 9110 token characters (methods and field names).
bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field value: visible characters, spaces, tabs and bytes above 0x7f; no
// CR, LF, NUL or other control byte.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

}  // namespace

std::string statusText(int code) {
  std::string reason(beast_http::obsolete_reason(beast_http::int_to_status(static_cast<unsigned>(code))));
  if (reason == "<unknown-status>") reason.clear();
  return std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

namespace {

Error checkRequestHead(const Request& req) {
  if (!std::all_of(req.method.begin(), req.method.end(), isTokenChar))
    return errorf("net/http: invalid method %q", req.method);
  for (const auto& [k, v] : req.header.fields()) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), isTokenChar))
      return errorf("net/http: invalid header field name %q", k);
    if (!validFieldValue(v)) return errorf("net/http: invalid header field value for %q", k);
  }
  return {};
}

}  // namespace

Task<Result<Response>> exchangeHTTP1(StreamConn& conn, Request req, size_t maxBodyBytes) {
  // Every line of the head is ours: no name, value or method may end one
  // early and add text of its own. (The URL parser refuses control bytes in
  // the target and the host.)
  if (Error e = checkRequestHead(req)) co_return fail(e);
  if (req.method.empty()) req.method = "GET";
  std::string head = req.method + " " + requestTarget(req.url) + " HTTP/1.1\r\nHost: " + req.url.host + "\r\n";
  bool hasUA = req.header.has("User-Agent");
  for (const auto& [k, v] : req.header.fields()) {
    if (iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
    head += k + ": " + v + "\r\n";
  }
  if (!hasUA) head += "User-Agent: Go-http-client/1.1\r\n";
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  head += req.body;
  auto w = co_await conn.write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  if (!w) co_return fail(w.error());

  beast_http::response_parser<beast_http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(maxBodyBytes);
  if (req.method == "HEAD") parser.skip(true);
  std::vector<uint8_t> buf(32 * 1024);
  size_t have = 0;
  Error readErr;
  bool eof = false;
  while (!parser.is_done()) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    auto r = co_await conn.read(std::span<uint8_t>(buf).subspan(have));
    if (!r) {
      if (r.error().sameAs(eofError())) {
        eof = true;
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (!ec) break;
        if (!parser.is_header_done()) co_return fail(unexpectedEofError());
        readErr = unexpectedEofError();
      } else {
        if (!parser.is_header_done()) co_return fail(r.error());
        readErr = r.error();
      }
      break;
    }
    have += *r;
    size_t off = 0;
    while (off < have && !parser.is_done()) {
      boost::system::error_code ec;
      size_t used = parser.put(boost::asio::buffer(buf.data() + off, have - off), ec);
      off += used;
      if (ec == beast_http::error::need_more) break;
      if (ec) {
        if (!parser.is_header_done()) co_return fail(errorf("net/http: malformed HTTP response: %s", ec.message()));
        readErr = Error::make("http: " + ec.message());
        break;
      }
      if (used == 0) break;
    }
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
    if (readErr) break;
  }
  (void)eof;
  auto& msg = parser.get();
  Response resp;
  resp.statusCode = static_cast<int>(msg.result_int());
  std::string reason(msg.reason());
  resp.status = std::to_string(resp.statusCode) + (reason.empty() ? "" : " " + reason);
  resp.proto = "HTTP/1.1";
  for (const auto& f : msg) resp.header.add(std::string(f.name_string()), std::string(f.value()));
  resp.body = std::move(msg.body());
  resp.bodyError = readErr;
  resp.request = std::move(req);
  co_return resp;
}

namespace {

class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportOptions o) : opts_(std::move(o)) {}

  Task<Result<Response>> roundTrip(Context ctx, Request req) override {
    const Url& u = req.url;
    bool https = u.scheme == "https";
    if (!https && u.scheme != "http") co_return fail(errorf("unsupported protocol scheme %q", u.scheme));
    if (u.host.empty()) co_return fail(Error::make("http: no Host in request URL"));
    std::string port = u.port().empty() ? (https ? "443" : "80") : u.port();
    std::string address = joinHostPort(u.hostname(), port);
    Result<StreamConnPtr> conn = fail(Error{});
    if (opts_.connectTimeout.count() > 0) {
      auto [dctx, cancel] = withTimeout(ctx, opts_.connectTimeout, Runtime::get().clock());
      conn = co_await withContext(dctx, opts_.dial(dctx, address));
      cancel();
    } else {
      conn = co_await withContext(ctx, opts_.dial(ctx, address));
    }
    if (!conn) co_return fail(conn.error());
    StreamConnPtr c = std::move(*conn);
    if (https) {
      TlsClientOptions t;
      t.serverName = u.hostname();
      t.alpn = opts_.alpn;
      auto tls = co_await withContext(ctx, tlsClient(std::move(c), std::move(t)));
      if (!tls) co_return fail(tls.error());
      c = std::move(*tls);
    }
    auto r = co_await withContext(ctx, exchangeHTTP1(*c, std::move(req), opts_.maxBodyBytes));
    c->close();
    co_return r;
  }

 private:
  TransportOptions opts_;
};

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

RoundTripperPtr newTransport(TransportOptions opts) { return std::make_shared<Transport>(std::move(opts)); }

Task<Result<Response>> Client::send(Context ctx, Request req) const {
  CancelFunc cancel;
  bool timed = opts_.timeout.count() > 0;
  if (timed) std::tie(ctx, cancel) = withTimeout(ctx, opts_.timeout, Runtime::get().clock());
  std::vector<Request> via;
  for (;;) {
    std::string urlText = req.url.String();
    if (opts_.jar) {
      std::string cookies = opts_.jar->cookieHeader(req.url);
      req.header.del("Cookie");
      if (!cookies.empty()) req.header.add("Cookie", cookies);
    }
    auto resp = co_await withContext(ctx, opts_.transport->roundTrip(ctx, req));
    if (!resp) {
      Error cause = resp.error();
      if (timed && ctx.err() && ctx.err().sameAs(deadlineExceededError()))
        cause = Error::wrap(cause.text() + " (Client.Timeout exceeded while awaiting headers)", {cause});
      if (cancel) cancel();
      co_return fail(urlError(req.method, urlText, cause));
    }
    if (opts_.jar) {
      auto sc = resp->header.values("Set-Cookie");
      if (!sc.empty()) opts_.jar->setCookies(req.url, sc);
    }
    std::string location = resp->header.get("Location");
    if (!isRedirect(resp->statusCode) || location.empty()) {
      if (cancel) cancel();
      co_return resp;
    }
    auto target = resolveReference(req.url, location);
    if (!target) {
      if (cancel) cancel();
      co_return fail(urlError(req.method, urlText, errorf("failed to parse Location header %q: %w", location, target.error())));
    }
    Request next;
    next.url = *target;
    next.close = req.close;
    if (resp->statusCode == 307 || resp->statusCode == 308) {
      next.method = req.method;
      next.body = req.body;
    } else {
      next.method = (req.method == "GET" || req.method == "HEAD") ? req.method : "GET";
    }
    bool sameHost = iequals(next.url.hostname(), req.url.hostname());
    for (const auto& [k, v] : req.header.fields()) {
      if (iequals(k, "Cookie")) continue;
      if (!sameHost && (iequals(k, "Authorization") || iequals(k, "Www-Authenticate") || iequals(k, "Cookie2")))
        continue;
      if (!next.body.size() && iequals(k, "Content-Type") && next.method == "GET") continue;
      next.header.add(k, v);
    }
    via.push_back(req);
    Error stop;
    if (opts_.checkRedirect) stop = opts_.checkRedirect(next, via);
    else if (via.size() >= 10) stop = Error::make("stopped after 10 redirects");
    if (stop) {
      if (cancel) cancel();
      co_return fail(urlError(next.method, next.url.String(), stop));
    }
    req = std::move(next);
  }
}

}  // namespace lumarin::http
