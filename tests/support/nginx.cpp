#include "support/nginx.h"

#include <sstream>

namespace lumarin::testing {

Nginx::Nginx(const TempDir& dir, const std::string& serverBlocks, std::vector<std::pair<std::string, uint16_t>> listens,
             std::vector<std::string> launcher)
    : dir_(dir), listens_(std::move(listens)) {
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nuser root;\npid " << dir.file("nginx.pid") << ";\n"
       << "error_log " << dir.file("error.log") << ";\nevents { worker_connections 64; }\n"
       << "http {\n  access_log off;\n";
  for (const char* p : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << p << "_temp_path " << dir.file(p) << ";\n";
  conf << serverBlocks << "}\n";
  writeFile(dir.file("nginx.conf"), conf.str());
  std::vector<std::string> argv = std::move(launcher);
  for (std::string a : {std::string("nginx"), std::string("-c"), dir.file("nginx.conf"), std::string("-p"), dir.path(),
                        std::string("-e"), dir.file("error.log")})
    argv.push_back(std::move(a));
  child_ = Child::start(argv, dir.file("nginx.out"));
}

bool Nginx::ready() const {
  for (const auto& [host, port] : listens_)
    if (!waitTcpAddress(host, port)) return false;
  return true;
}

std::string Nginx::logs() const { return child_.log() + readFile(dir_.file("error.log")); }

}  // namespace lumarin::testing
