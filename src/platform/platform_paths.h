// Where the host keeps its files on Linux, in place of the original
// platform's locations:
//
//   original                                   here (default root /var/lib/lumarin)
//   /Library/Logs                              /var/log, or <root>/log with a state root given
//   /Library/Logs/<client identifier>          <that>/lumarin
//   the extension's Application Support        <root>/support
//   the app group's shared container           <root>/group
//   "reconnectPolicy.json" in that container   <root>/group/reconnectPolicy.json
//   the app group's shared settings            <root>/group/group-settings.json
//   the extension's standard settings          <root>/standard-settings.json
//   the engine log directory (user's home)     <root>/engine-logs
//   (provider messages)                        /run/lumarin/control.sock, or <root>/control.sock
//   (saved resolv.conf while the tunnel runs)  <root>/resolv.conf.saved
//
// Every directory under the root is the process's own with mode 0700.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace lumarin::platform {

inline constexpr const char* kDefaultStateRoot = "/var/lib/lumarin";
inline constexpr const char* kDefaultLogParent = "/var/log";
inline constexpr const char* kDefaultControlSocket = "/run/lumarin/control.sock";
// The per-client log subdirectory's name (the client identifier's stand-in).
inline constexpr const char* kClientLogDirName = "lumarin";

struct PlatformPaths {
  std::string stateRoot;
  std::string libraryLogs;  // the stand-in for /Library/Logs
  std::string applicationSupport;
  std::string appGroupContainer;
  std::string appGroupSettingsFile;
  std::string standardSettingsFile;
  std::string engineLogDir;
  std::string controlSocket;
  std::string savedResolvConf;

  // The defaults above; a given state root moves everything under it,
  // logs and the control socket included, so that tests and a second
  // instance stay out of the system's directories.
  static PlatformPaths forStateRoot(const std::optional<std::string>& root);

  std::string clientLogDir() const { return libraryLogs + "/" + kClientLogDirName; }
  std::string reconnectPolicyFile() const { return appGroupContainer + "/reconnectPolicy.json"; }

  // Creates the root, Application Support, the app-group container and the
  // engine log directory as private directories (mode 0700, this user's),
  // and the logs parent (0755) when it lies under the root.
  Error ensureDirectories() const;
};

}  // namespace lumarin::platform
