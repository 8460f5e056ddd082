// A cookie jar that keeps its cookies in a file and saves after every change,
// so that a reporter's cookies survive between reports and processes.
// The file is JSON, written atomically with mode 0600 (cookies are
// credentials).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumarin/http/http.h"

namespace lumarin::http {

class FileCookieJar final : public CookieJar {
 public:
  // Loads the file when it exists; a missing or unreadable file starts empty.
  explicit FileCookieJar(std::string path);

  void setCookies(const Url& u, const std::vector<std::string>& setCookieHeaders) override;
  std::string cookieHeader(const Url& u) override;
  size_t size() const;

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool hostOnly = true, secure = false, httpOnly = false;
    int64_t expires = 0;  // Unix seconds; 0: a session cookie
  };
  void save();
  void load();

  std::string path_;
  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;
};

}  // namespace lumarin::http
