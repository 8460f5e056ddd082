#include "lumarin/http/cookie_jar.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/runtime.h"

namespace lumarin::http {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

int64_t nowSeconds() { return Runtime::get().clock().unixMillis() / 1000; }

// The default path of a cookie: the request path up to its last slash.
std::string defaultPath(const Url& u) {
  std::string p = u.path.empty() ? "/" : u.path;
  size_t i = p.rfind('/');
  return i == 0 || i == std::string::npos ? "/" : p.substr(0, i);
}

bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool pathMatch(const std::string& reqPath, const std::string& cookiePath) {
  if (reqPath == cookiePath) return true;
  if (reqPath.rfind(cookiePath, 0) != 0) return false;
  return cookiePath.back() == '/' || reqPath[cookiePath.size()] == '/';
}

}  // namespace

FileCookieJar::FileCookieJar(std::string path) : path_(std::move(path)) { load(); }

void FileCookieJar::setCookies(const Url& u, const std::vector<std::string>& headers) {
  std::lock_guard lk(mu_);
  std::string host = lower(u.hostname());
  int64_t now = nowSeconds();
  bool changed = false;
  for (const std::string& h : headers) {
    std::stringstream ss(h);
    std::string part;
    if (!std::getline(ss, part, ';')) continue;
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    Cookie c;
    c.name = trim(part.substr(0, eq));
    c.value = trim(part.substr(eq + 1));
    if (c.name.empty()) continue;
    c.domain = host;
    c.path = defaultPath(u);
    bool remove = false;
    while (std::getline(ss, part, ';')) {
      size_t aeq = part.find('=');
      std::string key = lower(trim(part.substr(0, aeq)));
      std::string val = aeq == std::string::npos ? "" : trim(part.substr(aeq + 1));
      if (key == "domain" && !val.empty()) {
        std::string d = lower(val[0] == '.' ? val.substr(1) : val);
        if (!domainMatch(host, d)) {
          remove = true;  // a cookie for another domain is refused
          break;
        }
        c.domain = d;
        c.hostOnly = false;
      } else if (key == "path" && !val.empty() && val[0] == '/') {
        c.path = val;
      } else if (key == "max-age") {
        try {
          long long age = std::stoll(val);
          c.expires = age <= 0 ? 1 : now + age;
        } catch (...) {
        }
      } else if (key == "expires" && c.expires == 0) {
        std::tm tm{};
        if (strptime(val.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) c.expires = static_cast<int64_t>(timegm(&tm));
      } else if (key == "secure") {
        c.secure = true;
      } else if (key == "httponly") {
        c.httpOnly = true;
      }
    }
    if (remove) continue;
    std::erase_if(cookies_, [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
    if (c.expires == 0 || c.expires > now) cookies_.push_back(c);
    changed = true;
  }
  if (changed) save();
}

std::string FileCookieJar::cookieHeader(const Url& u) {
  std::lock_guard lk(mu_);
  std::string host = lower(u.hostname());
  std::string path = u.path.empty() ? "/" : u.path;
  int64_t now = nowSeconds();
  std::string out;
  for (const Cookie& c : cookies_) {
    if (c.expires != 0 && c.expires <= now) continue;
    if (c.hostOnly ? host != c.domain : !domainMatch(host, c.domain)) continue;
    if (!pathMatch(path, c.path)) continue;
    if (c.secure && u.scheme != "https") continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

size_t FileCookieJar::size() const {
  std::lock_guard lk(mu_);
  return cookies_.size();
}

void FileCookieJar::save() {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Cookie& c : cookies_) {
    if (c.expires == 0) continue;  // session cookies end with the process
    nlohmann::ordered_json j;
    j["Name"] = c.name;
    j["Value"] = c.value;
    j["Domain"] = c.domain;
    j["Path"] = c.path;
    j["HostOnly"] = c.hostOnly;
    j["Secure"] = c.secure;
    j["HttpOnly"] = c.httpOnly;
    j["Expires"] = c.expires;
    arr.push_back(std::move(j));
  }
  auto text = goJSON(arr);
  if (!text) return;
  std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) ::unlink(tmp.c_str());
}

void FileCookieJar::load() {
  std::ifstream f(path_);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_array()) return;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    Cookie c;
    c.name = e.value("Name", "");
    c.value = e.value("Value", "");
    c.domain = e.value("Domain", "");
    c.path = e.value("Path", "/");
    c.hostOnly = e.value("HostOnly", true);
    c.secure = e.value("Secure", false);
    c.httpOnly = e.value("HttpOnly", false);
    c.expires = e.value("Expires", int64_t{0});
    if (!c.name.empty() && !c.domain.empty()) cookies_.push_back(std::move(c));
  }
}

}  // namespace lumarin::http
