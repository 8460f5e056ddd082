#include "base/url.h"

#include <algorithm>

#include "base/format.h"

namespace lumarin {

namespace {

enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHex(char c) { return unhex(c) >= 0; }

// Whether c must be escaped in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

Error escapeError(std::string_view s) { return Error::make("invalid URL escape " + quote(s)); }

Result<std::string> unescape(std::string_view s, Mode mode) {
  // First pass: validate.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i);
        if (bad.size() > 3) bad = bad.substr(0, 3);
        return fail(escapeError(bad));
      }
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return fail(escapeError(s.substr(i, 3)));
      if (mode == Mode::Zone) {
        int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<unsigned char>(v), Mode::Host))
          return fail(escapeError(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode))
      return fail(Error::make("invalid character " + quote(std::string_view(&s[i], 1)) + " in host name"));
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::QueryComponent) {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return fail(Error::make("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return fail(Error::make("invalid port " + quote(colonPort) + " after host"));
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return fail(Error::make("invalid port " + quote(colonPort) + " after host"));
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        if (c >= 0x80) continue;  // Go accepts non-ASCII bytes here
        return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::make("net/url: invalid userinfo");
  u.hasUser = true;
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pw = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pw) return pw.error();
    u.password = std::move(*pw);
  }
  return {};
}

Error parseInto(std::string_view raw, Url& u) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return Error::make("net/url: invalid control character in URL");
  if (raw.empty()) return {};
  // Scheme.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::make("missing protocol scheme");
      for (char sc : raw.substr(0, i)) u.scheme += static_cast<char>(sc >= 'A' && sc <= 'Z' ? sc + 32 : sc);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return Error::make("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view after;
    if (slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = parseAuthority(authority, u)) return e;
    rest = after;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return {};
}

}  // namespace

Result<Url> parseUrl(std::string_view raw) {
  Url u;
  std::string_view main = raw;
  std::string_view frag;
  bool hasFrag = false;
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    main = raw.substr(0, h);
    frag = raw.substr(h + 1);
    hasFrag = true;
  }
  auto wrap = [&](const Error& e) { return fail(Error::wrap(format("parse %q: %s", raw, e.text()), {e})); };
  if (Error e = parseInto(main, u)) return wrap(e);
  if (hasFrag) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return wrap(f.error());
    u.fragment = std::move(*f);
    u.rawFragment = std::string(frag);
  }
  return u;
}

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t e = h.find(']');
    return std::string(e == std::string_view::npos ? h.substr(1) : h.substr(1, e - 1));
  }
  size_t c = h.rfind(':');
  if (c != std::string_view::npos && validOptionalPort(h.substr(c))) return std::string(h.substr(0, c));
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  size_t c = h.rfind(':');
  if (c == std::string_view::npos) return {};
  if (!h.empty() && h[0] == '[' && h.find(']') > c) return {};
  if (!validOptionalPort(h.substr(c))) return {};
  return std::string(h.substr(c + 1));
}

std::map<std::string, std::vector<std::string>> Url::query() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), Mode::QueryComponent);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Mode::QueryComponent);
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

std::string Url::queryValue(std::string_view key) const {
  auto q = query();
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) out += "//";
        if (hasUser) {
          out += escape(username, Mode::UserPassword);
          if (password) out += ":" + escape(*password, Mode::UserPassword);
          out += "@";
        }
        out += escape(host, Mode::Host);
      }
    }
    std::string p = rawPath.empty() ? escape(path, Mode::Path) : rawPath;
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + (rawFragment.empty() ? escape(fragment, Mode::Fragment) : rawFragment);
  return out;
}

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

}  // namespace lumarin
