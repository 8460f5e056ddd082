#include "lumarin/config/reconnect/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/runtime.h"
#include "lumarin/build_info.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin {

namespace {

struct CoreLogDirSetting {
  std::mutex mu;
  std::string dir;
};

CoreLogDirSetting& setting() { return Runtime::get().service<CoreLogDirSetting>(); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

void setCoreLogDir(std::string_view dir) {
  auto& s = setting();
  std::lock_guard lk(s.mu);
  s.dir = std::string(trimSpace(dir));
}

std::string coreLogDir() {
  auto& s = setting();
  std::lock_guard lk(s.mu);
  return s.dir;
}

std::string stateBrandSuffix() {
  std::string brand = build::kProductCode;
  for (char& c : brand)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (brand.empty() || brand.size() > 16 || brand == "zelqa") return {};
  for (char c : brand)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  return brand;
}

std::string brandStateName(std::string_view name) {
  std::string suffix = stateBrandSuffix();
  if (suffix.empty()) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + "-" + suffix;
  return std::string(name.substr(0, dot)) + "-" + suffix + std::string(name.substr(dot));
}

std::string privateTempStateDir() {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env && *env ? env : "/tmp";
  uid_t euid = ::geteuid();
  std::string dir = joinPath(tmp, "lumarin-" + std::to_string(euid));
  ::mkdir(dir.c_str(), 0700);  // an existing one is judged below like a new one
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != euid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
  return dir;
}

std::string stateDirectory() {
  std::string dir = coreLogDir();
  return dir.empty() ? privateTempStateDir() : dir;
}

std::string stateFilePath(std::string_view name) {
  std::string dir = coreLogDir();
  if (!dir.empty()) return joinPath(dir, name);
  dir = privateTempStateDir();
  if (dir.empty()) return {};
  return joinPath(dir, brandStateName(name));
}

}  // namespace lumarin
