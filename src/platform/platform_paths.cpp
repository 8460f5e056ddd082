#include "platform/platform_paths.h"

#include "platform/state_files.h"

namespace lumarin::platform {

PlatformPaths PlatformPaths::forStateRoot(const std::optional<std::string>& root) {
  PlatformPaths p;
  p.stateRoot = root ? *root : kDefaultStateRoot;
  while (p.stateRoot.size() > 1 && p.stateRoot.back() == '/') p.stateRoot.pop_back();
  p.libraryLogs = root ? p.stateRoot + "/log" : kDefaultLogParent;
  p.applicationSupport = p.stateRoot + "/support";
  p.appGroupContainer = p.stateRoot + "/group";
  p.appGroupSettingsFile = p.appGroupContainer + "/group-settings.json";
  p.standardSettingsFile = p.stateRoot + "/standard-settings.json";
  p.engineLogDir = p.stateRoot + "/engine-logs";
  p.controlSocket = root ? p.stateRoot + "/control.sock" : kDefaultControlSocket;
  p.savedResolvConf = p.stateRoot + "/resolv.conf.saved";
  return p;
}

Error PlatformPaths::ensureDirectories() const {
  for (const std::string* dir : {&stateRoot, &applicationSupport, &appGroupContainer, &engineLogDir})
    if (Error e = ensurePrivateDirectory(*dir, 0700)) return e;
  // Logs under the state root get their parent here; /var/log is the
  // system's. The host makes the per-client directory itself.
  if (libraryLogs.starts_with(stateRoot + "/"))
    if (Error e = ensurePrivateDirectory(libraryLogs, 0755)) return e;
  return {};
}

}  // namespace lumarin::platform
